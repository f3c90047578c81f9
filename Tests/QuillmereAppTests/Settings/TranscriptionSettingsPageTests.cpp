/*
 * Drives the transcription settings page through downloads, language choices and the summary
 * switch, and compares what it shows with what the model and the store hold. Each test prepares
 * the fixture's speech engine, makes the model and builds the page on it. Checks and downloads
 * finish when f.drain() runs, so a reading before it gives the interim state and one after it the
 * settled state. speechRow() and speechNote() reduce the speech-data row and the line below it to
 * strings.
 */
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>

#include <gtest/gtest.h>

#include "QuillmereApp/Settings/TranscriptionSettingsPage.hpp"
#include "QuillmereAppTests/Settings/SettingsFixtures.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"
#include "Support/Checked.hpp"

namespace quillmere::testing {
namespace {

/// What the speech-data row shows: "spinner", "bar", "installed" or "button".
std::string speechRow(const QWidget& page) {
    for (QWidget* widget : page.findChildren<QWidget*>()) {
        // isVisibleTo() asks whether the widget would show if the page did. The tests never show
        // the page, so isVisible() would be false for every widget, while hidden leftovers of
        // other states must still be skipped.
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
        // The inner block destroys this page before the next one is made, while the model and the
        // engine live on. What the second page shows thus comes from its own check and not from
        // the first page.
        TranscriptionSettingsPage page(model, f.services);
        EXPECT_EQ(speechRow(page), "spinner");  // not known until the check answers
        f.drain();
        EXPECT_EQ(speechRow(page), "button");  // ja-JP is not installed

        page.download();
        EXPECT_EQ(speechRow(page), "bar");
        auto* bar = page.findChild<QProgressBar*>("fractionBar");
        ASSERT_NE(bar, nullptr);
        // The bar appears at zero as soon as download() returns, before any progress has been
        // reported.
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

/// The line under the speech-data row, empty when there is none.
std::string speechNote(const QWidget& page) {
    // A missing label and a hidden one both count as no note.
    auto* note = page.findChild<QLabel*>("speechDataNote");
    return note && note->isVisibleTo(&page) ? note->text().toStdString() : std::string();
}

TEST(TranscriptionSettingsPageTests, TheDownloadShowsTheSizeThenItsShareOnThePage) {
    SettingsFixture f;
    f.speech->progressSteps = {0.25, 0.5};
    auto& model = f.make();
    TranscriptionSettingsPage page(model, f.services);
    f.drain();
    ASSERT_EQ(speechRow(page), "button");
    EXPECT_EQ(speechNote(page), "日本語の音声認識に使うデータです（初回だけ・約 488MB）");

    // Just before the second report, the page shows what the first one said.
    std::vector<std::pair<std::string, int>> during;
    // The hook runs ahead of each progress step and acts only at 0.5, when 0.25 has already been
    // reported. Processing events there lets that report reach the page. The bar counts in
    // thousandths, so 0.25 reads as 250 while the note says 25%; -1 marks a missing bar and cannot
    // pass for a real value.
    f.speech->beforeStep = [&](double step) {
        if (step != 0.5)
            return;
        QCoreApplication::processEvents();
        auto* bar = page.findChild<QProgressBar*>("fractionBar");
        during.emplace_back(speechNote(page), bar ? bar->value() : -1);
    };
    page.download();
    EXPECT_EQ(speechNote(page), "ダウンロードしています… 0%（約 488MB）");
    f.drain();
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].first, "ダウンロードしています… 25%（約 488MB）");
    EXPECT_EQ(during[0].second, 250);
    EXPECT_EQ(speechRow(page), "installed");
    EXPECT_EQ(speechNote(page), "");
}

TEST(TranscriptionSettingsPageTests, AFailedInstallationSaysWhyOnThePageUntilTriedAgain) {
    SettingsFixture f;
    f.speech->failInstall = true;
    auto& model = f.make();
    TranscriptionSettingsPage page(model, f.services);
    f.drain();
    page.download();
    f.drain();
    const std::string reason =
        "言語データを入れられませんでした: 配信元がファイルを渡しませんでした（応答 503）";
    EXPECT_EQ(speechNote(page), reason);
    EXPECT_EQ(page.installFailure(), QString::fromStdString(reason));
    EXPECT_EQ(model.browser().notice(), reason);  // also in the notice line, which may be hidden
    EXPECT_EQ(speechRow(page), "button");
    EXPECT_EQ(page.downloading(), std::nullopt);

    f.speech->failInstall = false;
    page.download();
    // Trying again replaces the reason with the progress text at once, before the outcome is
    // known.
    EXPECT_EQ(speechNote(page), "ダウンロードしています… 0%（約 488MB）");
    f.drain();
    EXPECT_EQ(speechRow(page), "installed");
    EXPECT_EQ(page.installFailure(), std::nullopt);
}

TEST(TranscriptionSettingsPageTests, AnotherLanguageForgetsTheFailureOfTheFormer) {
    SettingsFixture f;
    f.speech->failInstall = true;
    auto& model = f.make();
    TranscriptionSettingsPage page(model, f.services);
    f.drain();
    page.download();
    f.drain();
    ASSERT_TRUE(page.installFailure());
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice by the user, so the
    // test emits it directly. Index 2 is the third locale, en-GB.
    emit page.findChild<QComboBox*>("locale")->activated(2);
    f.drain();
    EXPECT_EQ(model.settings().locale, "en-GB");
    EXPECT_EQ(page.installFailure(), std::nullopt);
    EXPECT_EQ(speechNote(page), "英語（英国）の音声認識に使うデータです（初回だけ・約 488MB）");
}

TEST(TranscriptionSettingsPageTests, ThePickerOffersExactlyTheEnginesLocales) {
    SettingsFixture f;
    auto& model = f.make();
    TranscriptionSettingsPage page(model, f.services);
    f.drain();
    auto* picker = page.findChild<QComboBox*>("locale");
    ASSERT_NE(picker, nullptr);
    std::vector<std::string> tags, labels;
    for (int i = 0; i < picker->count(); ++i) {
        // The item data carries the tag that is saved, the item text only the label. Both lists
        // are compared in order, which is what lets other tests choose a language by index.
        tags.push_back(picker->itemData(i).toString().toStdString());
        labels.push_back(picker->itemText(i).toStdString());
    }
    EXPECT_EQ(tags, SystemSpeechTranscriber::supportedLocales());
    EXPECT_EQ(labels, (std::vector<std::string>{"日本語", "英語（米国）", "英語（英国）"}));
}

TEST(TranscriptionSettingsPageTests, ChoosingALanguageSavesAtOnceAndKeepsTheOldStateUntilAnswered) {
    SettingsFixture f;
    f.speech->installed = {"ja-JP"};
    auto& model = f.make();
    TranscriptionSettingsPage page(model, f.services);
    f.drain();
    ASSERT_EQ(speechRow(page), "installed");
    // Taken as a baseline, since setting up may already have saved; the choice must add exactly
    // one save.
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
    EXPECT_EQ(quillmere::testing::lastItem(f.speech->asked), "en-US");
}

TEST(TranscriptionSettingsPageTests, AnUnknownStoredLanguageLeavesThePickerEmptyButIsChecked) {
    SettingsFixture f;
    AppSettings stored;
    stored.locale = "fr-FR";
    // Stored before make(), so that the model starts with this language.
    f.library.store().saveSettings(stored);
    auto& model = f.make();
    TranscriptionSettingsPage page(model, f.services);
    f.drain();
    // -1 is Qt's index for no selection. The unknown tag stays in force and is still sent to the
    // engine, rather than being replaced by the first entry.
    EXPECT_EQ(page.findChild<QComboBox*>("locale")->currentIndex(), -1);
    EXPECT_EQ(quillmere::testing::lastItem(f.speech->asked), "fr-FR");
    EXPECT_EQ(speechRow(page), "button");
}

TEST(TranscriptionSettingsPageTests, TheSummarySwitchSavesAndTheLanguageModelRowGivesTheReason) {
    SettingsFixture f;
    auto& model = f.make();
    TranscriptionSettingsPage page(model, f.services);
    f.drain();
    EXPECT_TRUE(shows(page, "手元の言語モデルが設定されていません"));
    EXPECT_FALSE(shows(page, "使えます"));
    const int saves = f.saves;
    // The switch starts on, so a single click turns it off, and the store holds that as "0".
    button(page, "文字にしたあと、題名と要約を自動で作る")->click();
    EXPECT_FALSE(model.settings().autoSummary);
    EXPECT_EQ(f.saves, saves + 1);
    EXPECT_EQ(f.library.store().settingValue("auto_summary"), "0");
}

}  // namespace
}  // namespace quillmere::testing
