#include <QComboBox>
#include <QProgressBar>

#include <gtest/gtest.h>

#include "QuillmereApp/Settings/TranscriptionSettingsPage.hpp"
#include "QuillmereAppTests/Settings/SettingsFixtures.hpp"
#include "QuillmereCore/Store.hpp"

namespace quillmere::testing {
namespace {

/// What the speech-data row shows: "spinner", "bar", "installed" or "button".
std::string speechRow(const QWidget& page) {
    for (QWidget* widget : page.findChildren<QWidget*>()) {
        if (widget->property("row").toString() != "speechData" || !widget->isVisibleTo(&page))
            continue;
        if (widget->objectName() == "spinner")
            return "spinner";
        if (widget->objectName() == "fractionBar")
            return "bar";
        if (widget->objectName() == "okLabel")
            return "installed";
        if (widget->objectName() == "downloadSpeechData")
            return "button";
    }
    return "none";
}

TEST(TranscriptionSettingsPageTests, TheSpeechDataRowMovesThroughItsStates) {
    SettingsFixture f;
    f.speech->installed = {"en-US"};
    auto& model = f.make();
    {
        TranscriptionSettingsPage page(model, f.services);
        EXPECT_EQ(speechRow(page), "spinner");  // not known until the check answers
        f.drain();
        EXPECT_EQ(speechRow(page), "button");  // ja-JP is not installed

        page.download();
        EXPECT_EQ(speechRow(page), "bar");
        auto* bar = page.findChild<QProgressBar*>("fractionBar");
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->value(), 0);
        EXPECT_EQ(bar->width(), 160);
        f.drain();
        EXPECT_EQ(page.downloading(), std::nullopt);
        EXPECT_EQ(speechRow(page), "installed");
    }
    // A page made again knows nothing yet and checks again.
    const auto checksBefore = f.speech->asked.size();
    TranscriptionSettingsPage again(model, f.services);
    EXPECT_EQ(speechRow(again), "spinner");
    f.drain();
    EXPECT_EQ(speechRow(again), "installed");
    EXPECT_EQ(f.speech->asked.size(), checksBefore + 1);
}

TEST(TranscriptionSettingsPageTests, AFailedInstallationIsNoticedAndTheRowChecksAgain) {
    SettingsFixture f;
    f.speech->failInstall = true;
    auto& model = f.make();
    TranscriptionSettingsPage page(model, f.services);
    f.drain();
    page.download();
    f.drain();
    ASSERT_TRUE(model.browser().notice());
    EXPECT_EQ(model.browser().notice()->rfind("言語データを入れられませんでした: ", 0), 0u);
    EXPECT_EQ(speechRow(page), "button");
    EXPECT_EQ(page.downloading(), std::nullopt);
}

TEST(TranscriptionSettingsPageTests, ChoosingALanguageSavesAtOnceAndKeepsTheOldStateUntilAnswered) {
    SettingsFixture f;
    f.speech->installed = {"ja-JP"};
    auto& model = f.make();
    TranscriptionSettingsPage page(model, f.services);
    f.drain();
    ASSERT_EQ(speechRow(page), "installed");
    const int saves = f.saves;
    auto* picker = page.findChild<QComboBox*>("locale");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentText().toStdString(), "日本語");
    emit picker->activated(1);
    EXPECT_EQ(model.settings().locale, "en-US");
    EXPECT_EQ(f.saves, saves + 1);
    EXPECT_EQ(f.library.store().settingValue("locale"), "en-US");
    EXPECT_EQ(speechRow(page), "installed");  // the answer for en-US has not come yet
    f.drain();
    EXPECT_EQ(speechRow(page), "button");
    EXPECT_EQ(f.speech->asked.back(), "en-US");
}

TEST(TranscriptionSettingsPageTests, AnUnknownStoredLanguageLeavesThePickerEmptyButIsChecked) {
    SettingsFixture f;
    AppSettings stored;
    stored.locale = "fr-FR";
    f.library.store().saveSettings(stored);
    auto& model = f.make();
    TranscriptionSettingsPage page(model, f.services);
    f.drain();
    EXPECT_EQ(page.findChild<QComboBox*>("locale")->currentIndex(), -1);
    EXPECT_EQ(f.speech->asked.back(), "fr-FR");
    EXPECT_EQ(speechRow(page), "button");
}

TEST(TranscriptionSettingsPageTests, TheSummarySwitchSavesAndTheLanguageModelRowGivesTheReason) {
    SettingsFixture f;
    auto& model = f.make();
    TranscriptionSettingsPage page(model, f.services);
    f.drain();
    EXPECT_TRUE(shows(page, "内蔵 AI が設定されていません"));
    EXPECT_FALSE(shows(page, "使えます"));
    const int saves = f.saves;
    button(page, "文字にしたあと、題名と要約を自動で作る")->click();
    EXPECT_FALSE(model.settings().autoSummary);
    EXPECT_EQ(f.saves, saves + 1);
    EXPECT_EQ(f.library.store().settingValue("auto_summary"), "0");
}

}  // namespace
}  // namespace quillmere::testing
