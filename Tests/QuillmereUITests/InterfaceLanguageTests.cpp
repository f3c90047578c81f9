#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTranslator>

#include <gtest/gtest.h>

#include "QuillmereUI/InterfaceLanguage.hpp"

namespace quillmere {
namespace {

QStringList labelTexts(const QWidget& widget) {
    QStringList texts;
    for (const auto* label : widget.findChildren<QLabel*>())
        texts << label->text();
    return texts;
}

/// Qt's own dialogs speak the interface language once its translations are installed; they are
/// taken out again at the end so that other tests see the application as it was.
class InterfaceLanguageTests : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto* translator : qApp->findChildren<QTranslator*>())
            delete translator;  // a deleted translator removes itself
        QLocale::setDefault(QLocale::c());
    }
};

TEST_F(InterfaceLanguageTests, QtsFileDialogAndStandardButtonsAreJapanese) {
    ASSERT_TRUE(InterfaceLanguage::install(*qApp))
        << "Qt's Japanese catalogue is missing from "
        << InterfaceLanguage::qtTranslationsFolder().toStdString()
        << " (Debian's qt6-translations-l10n)";
    EXPECT_EQ(QLocale().language(), QLocale::Japanese);

    // Qt's own file dialog, as every dialog of these applications is on a desktop without a
    // platform file chooser.
    QFileDialog dialog(nullptr, "音声ファイルを選ぶ");
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    const QStringList labels = labelTexts(dialog);
    SCOPED_TRACE(labels.join(" | ").toStdString());
    for (const char* label : {"アドレス:", "ファイル名(&N):", "ファイルの種類:"})
        EXPECT_TRUE(labels.contains(label)) << label;
    for (const char* english : {"Look in:", "File &name:", "Files of type:"})
        EXPECT_FALSE(labels.contains(english)) << english;
    QStringList tips;
    for (const auto* button : dialog.findChildren<QAbstractButton*>())
        tips << button->toolTip();
    for (const char* tip : {"戻る", "親ディレクトリ", "新しいフォルダの作成"})
        EXPECT_TRUE(tips.contains(tip)) << tip;
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    ASSERT_NE(buttons->button(QDialogButtonBox::Open), nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Open)->text(), "開く(&O)");
    ASSERT_NE(buttons->button(QDialogButtonBox::Cancel), nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), "キャンセル");

    QDialogButtonBox standard(QDialogButtonBox::Save | QDialogButtonBox::Close);
    EXPECT_EQ(standard.button(QDialogButtonBox::Save)->text(), "保存");
    EXPECT_EQ(standard.button(QDialogButtonBox::Close)->text(), "閉じる");
}

TEST_F(InterfaceLanguageTests, AMissingCatalogueLeavesQtInEnglishAndSaysSo) {
    EXPECT_FALSE(InterfaceLanguage::install(*qApp, "/nonexistent/translations"));
    QDialogButtonBox standard(QDialogButtonBox::Cancel);
    EXPECT_EQ(standard.button(QDialogButtonBox::Cancel)->text(), "Cancel");
}

}  // namespace
}  // namespace quillmere
