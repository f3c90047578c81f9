#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

#include "QuillmereUI/Desktop/FilesAndFoldersDialog.hpp"
#include "Support/Checked.hpp"
#include "Support/QtWait.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

/// A folder with a sub-folder, each holding one sound file, shown in the dialog.
struct ChooserFixture {
    testing::TempDir dir;
    fs::path folder = dir / "会議";
    FilesAndFoldersDialog dialog{"取り込む録音を選んでください", {}};

    ChooserFixture() {
        fs::create_directory(folder);
        std::ofstream(folder / "a.m4a") << "x";
        std::ofstream(dir / "b.m4a") << "x";
        dialog.setDirectory(QString::fromStdString(dir.path().string()));
        dialog.show();
        settle();
    }
    static void settle() {
        // The dialog's file model reads folders on a thread of its own.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QLineEdit& field() { return *dialog.findChild<QLineEdit*>("fileNameEdit"); }
    void enter(QWidget* at) {
        QTest::keyClick(at, Qt::Key_Return);
        settle();
    }
    QAbstractItemView& list() { return *dialog.findChild<QAbstractItemView*>("listView"); }
    /// Selects the entry of this name in the list, as a click does.
    void select(const QString& name) {
        QAbstractItemView& view = list();
        const QModelIndex root = view.rootIndex();
        for (int row = 0; row < view.model()->rowCount(root); ++row) {
            const QModelIndex index = view.model()->index(row, 0, root);
            if (index.data().toString() == name) {
                view.setCurrentIndex(index);
                view.selectionModel()->select(index, QItemSelectionModel::ClearAndSelect |
                                                         QItemSelectionModel::Rows);
                return;
            }
        }
        ADD_FAILURE() << "no entry " << name.toStdString();
    }
    QPushButton* choose() {
        return dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open);
    }
};

TEST(FilesAndFoldersDialogTests, EnterOnATypedOrSelectedFolderOpensItAndConfirmsNothing) {
    ChooserFixture f;
    ASSERT_NE(f.dialog.findChild<QLineEdit*>("fileNameEdit"), nullptr);
    f.field().setFocus();
    f.field().setText("会議");  // typed
    f.enter(&f.field());
    EXPECT_TRUE(f.dialog.isVisible());
    EXPECT_NE(f.dialog.result(), QDialog::Accepted);
    EXPECT_EQ(f.dialog.directory().absolutePath().toStdString(), f.folder.string());
    EXPECT_TRUE(f.field().text().isEmpty());

    // A file typed and Enter: nothing is imported and the folder stays.
    QTest::keyClicks(&f.field(), "a.m4a");
    f.enter(&f.field());
    EXPECT_TRUE(f.dialog.isVisible());
    EXPECT_EQ(f.dialog.directory().absolutePath().toStdString(), f.folder.string());

    // The folder selected in the list, Enter there.
    f.field().clear();
    f.dialog.setDirectory(QString::fromStdString(f.dir.path().string()));
    f.settle();
    f.select("会議");
    f.list().setFocus();
    f.enter(&f.list());
    EXPECT_TRUE(f.dialog.isVisible());
    EXPECT_EQ(f.dialog.directory().absolutePath().toStdString(), f.folder.string());
}

/// While the path completion is open the keys go to its popup, a window of its own: Return there,
/// after Down chose the folder or over a path typed whole, opens the folder and imports nothing.
TEST(FilesAndFoldersDialogTests, ReturnInThePathCompletionOpensTheFolderAndConfirmsNothing) {
    struct Case {
        const char* name;
        bool down;       // Down chooses the completion's first line before Return
        bool wholePath;  // the folder's path is typed whole instead of its first character
    };
    const Case cases[] = {{"Down then Return", true, false},
                          {"a typed path and Return", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChooserFixture f;
        bool accepted = false;
        QObject::connect(&f.dialog, &QDialog::accepted, [&accepted] { accepted = true; });
        f.field().setFocus();
        const QString typed = c.wholePath ? QString::fromStdString(f.folder.string()) : "会";
        for (const QChar character : typed) {
            // One key with its text, as a keyboard or an input method delivers it (QTest's
            // own typing knows ASCII only).
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, character);
            QApplication::sendEvent(&f.field(), &press);
        }
        QCompleter* completer = f.field().completer();
        ASSERT_NE(completer, nullptr);
        ASSERT_TRUE(quillmere::testing::pumpEventsUntil([completer] {
            return completer->popup()->isVisible();
        })) << "the completion never opened";
        // Where a user's keys go: the open popup.
        QWidget* popup = QApplication::activePopupWidget();
        ASSERT_EQ(popup, completer->popup());
        if (c.down)
            QTest::keyClick(popup, Qt::Key_Down);
        QTest::keyClick(popup, Qt::Key_Return);
        ASSERT_TRUE(quillmere::testing::pumpEventsUntil([&] {
            return f.dialog.directory().absolutePath().toStdString() == f.folder.string();
        })) << f.dialog.directory().absolutePath().toStdString();
        EXPECT_FALSE(accepted);
        EXPECT_TRUE(f.dialog.isVisible());
        EXPECT_NE(f.dialog.result(), QDialog::Accepted);
    }
}

/// A file selected in the list, or a folder that Enter opened (choosing inside a folder takes
/// the folder itself).
TEST(FilesAndFoldersDialogTests, OnlyTheChooseButtonTakesTheSelection) {
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder);
        ChooserFixture f;
        const fs::path target = folder ? f.folder : f.dir / "b.m4a";
        f.select(QString::fromStdString(target.filename().string()));
        f.settle();
        ASSERT_NE(f.choose(), nullptr);
        f.list().setFocus();
        f.enter(&f.list());  // Enter never confirms; on the folder it goes inside
        EXPECT_TRUE(f.dialog.isVisible());
        EXPECT_TRUE(f.choose()->isEnabled());
        f.choose()->click();
        EXPECT_EQ(f.dialog.result(), QDialog::Accepted);
        ASSERT_EQ(f.dialog.selectedFiles().size(), 1);
        EXPECT_EQ(quillmere::testing::item(f.dialog.selectedFiles(), 0).toStdString(),
                  target.string());
    }
}

}  // namespace
}  // namespace quillmere
