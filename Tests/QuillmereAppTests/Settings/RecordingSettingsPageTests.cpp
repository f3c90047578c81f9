/*
 * Checks what the recording page shows for a refused, silent or failing microphone, and how its
 * switch follows the recording. Most tests set up the fakes, make the model, build the page on it,
 * click a switch, and call drain() so that deferred work reaches the widgets. They then look
 * widgets up by object name and compare them with the recording's own state. Labels are looked up
 * afresh after a change, because the page adds and removes them while it is open.
 */
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include "QuillmereApp/LocalRecording.hpp"
#include "QuillmereApp/Settings/RecordingSettingsPage.hpp"
#include "QuillmereAppTests/Settings/RecordingFixture.hpp"
#include "QuillmereCore/Store/Store.hpp"

namespace quillmere::testing {
namespace {

using State = LocalRecording::State;

// The page puts this sign before its warnings, while micWarning() returns the bare sentence.
// U+FE0E asks for the plain text form of the sign instead of the emoji.
const std::string warn = "\u26A0\uFE0E ";

TEST(RecordingSettingsPageTests, OneMicrophoneWarningShowsAndARefusalWinsOverSilence) {
    // The first argument means refused and the second silent. With neither there is no text at
    // all, so the result is null and not an empty string.
    EXPECT_EQ(RecordingSettingsPage::micWarning(false, false), nullptr);
    EXPECT_STREQ(RecordingSettingsPage::micWarning(false, true),
                 "マイクの音が入っていません（消音か、別のマイクが選ばれているかもしれません）");
    EXPECT_STREQ(RecordingSettingsPage::micWarning(true, false),
                 "マイクを使えません（サウンドサーバーにつながらないか、入力装置がありません）");
    EXPECT_STREQ(RecordingSettingsPage::micWarning(true, true),
                 "マイクを使えません（サウンドサーバーにつながらないか、入力装置がありません）");
}

TEST(RecordingSettingsPageTests, TheMicrophoneLineSaysWhichIsMissingAndWhatToDo) {
    struct Case {
        MicProblem problem;
        std::string text;
    };
    const Case cases[] = {
        {MicProblem::noSoundServer,
         "マイクを使えません: サウンドサーバーにつながりません（PipeWire か PulseAudio "
         "が動いているか確かめるか、ログインし直してください）"},
        {MicProblem::noInputDevice,
         "マイクを使えません: 入力装置がありません（マイクをつなぐか、サウンドの設定で入力装置を"
         "選んでください）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Silence is passed as true as well, so this also shows that a named problem wins over the
        // silence warning.
        EXPECT_EQ(RecordingSettingsPage::micWarning(true, true, c.problem), c.text);
        // A new fixture for each case keeps the switch and the stored settings of one case out of
        // the next.
        RecordingFixture f;
        // Must come before the click below, which is what makes the recording meet the refusal.
        f.permission->set(MicPermission::Status::denied, c.problem);
        auto& model = f.make();
        RecordingSettingsPage page(model, f.services);
        page.findChild<QCheckBox*>("recordHere")->click();
        f.drain();
        ASSERT_TRUE(model.recording()->micDenied());
        EXPECT_EQ(model.recording()->micProblem(), c.problem);
        EXPECT_EQ(page.findChild<QLabel*>("micWarning")->text().toStdString(), warn + c.text);
    }
}

TEST(RecordingSettingsPageTests, ASilentMicrophoneShowsItsWarningWithTheSettingsButton) {
    RecordingFixture f;
    // With consent and the switch both stored before make(), the model comes up already recording
    // and no click is needed.
    f.library.store().setSettingValue(LocalRecording::consentKey, "1");
    f.library.store().setSettingValue(LocalRecording::onKey, "1");
    auto& model = f.make();
    ASSERT_EQ(model.recording()->state(), State::recording);
    RecordingSettingsPage page(model, f.services);
    EXPECT_TRUE(page.findChild<QCheckBox*>("recordHere")->isChecked());
    EXPECT_TRUE(shows(page, "会議室のデスクトップ"));
    EXPECT_EQ(page.findChild<QLabel*>("micWarning"), nullptr);

    // Eleven seconds are 110 buffers of zeros, enough for the recording to call the microphone
    // silent.
    f.speakSilence(11);
    ASSERT_TRUE(model.recording()->micSilent());
    auto* warning = page.findChild<QLabel*>("micWarning");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->text().toStdString(),
              warn +
                  "マイクの音が入っていません（消音か、別のマイクが選ばれているかもしれません）");
    auto* open = page.findChild<QPushButton*>("openMicrophoneSettings");
    ASSERT_NE(open, nullptr);
    // The hint and the button are alternatives: the hint stands in only where there is no settings
    // program to open.
    EXPECT_EQ(page.findChild<QLabel*>("microphoneSettingsHint"), nullptr);
    open->click();
    // The fixture only notes the call, program first and then its arguments. The choice of program
    // follows from the GNOME desktop name and the installed programs that the fixture reports.
    EXPECT_EQ(f.launched,
              (std::vector<std::vector<std::string>>{{"gnome-control-center", "sound"}}));

    // Pausing elsewhere turns the page's switch off by itself.
    model.recording()->pause();
    // There is no drain() after pause(), so the page has to follow the recording's change at once.
    EXPECT_FALSE(page.findChild<QCheckBox*>("recordHere")->isChecked());
    EXPECT_EQ(page.findChild<QLabel*>("micWarning"), nullptr);
}

TEST(RecordingSettingsPageTests, ARefusedMicrophoneLeavesTheSwitchOffWithItsWarning) {
    RecordingFixture f;
    // No particular problem is given here, so the general sentence is expected below, not one of
    // the two specific ones.
    f.permission->set(MicPermission::Status::denied);
    f.installedPrograms.clear();  // no settings tool: the warning stands alone
    auto& model = f.make();
    RecordingSettingsPage page(model, f.services);
    page.findChild<QCheckBox*>("recordHere")->click();
    f.drain();
    EXPECT_TRUE(model.recording()->micDenied());
    // The click had turned the switch on; the refusal has to turn it back.
    EXPECT_FALSE(page.findChild<QCheckBox*>("recordHere")->isChecked());
    EXPECT_EQ(page.findChild<QLabel*>("micWarning")->text().toStdString(),
              warn +
                  "マイクを使えません（サウンドサーバーにつながらないか、入力装置がありません）");
    EXPECT_EQ(page.findChild<QPushButton*>("openMicrophoneSettings"), nullptr);
    // No mixer to open: the page says which one to install instead of a button that does nothing.
    const auto* hint = page.findChild<QLabel*>("microphoneSettingsHint");
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->text().contains("sudo apt install pavucontrol"));
}

TEST(RecordingSettingsPageTests, AFailedStartAndTheComputersSoundShowTheirLines) {
    RecordingFixture f;
    // Permission is left as it was, so the failure comes from starting the device and shows in
    // recordError.
    f.mic->failStart = true;
    auto& model = f.make();
    RecordingSettingsPage page(model, f.services);
    page.findChild<QCheckBox*>("recordHere")->click();
    f.drain();
    auto* error = page.findChild<QLabel*>("recordError");
    ASSERT_NE(error, nullptr);
    // rfind with position 0 tests for a prefix. The reason after the colon is left open.
    EXPECT_EQ(error->text().toStdString().rfind(warn + "録音を始められません: ", 0), 0u);

    // The button for the system sound appears only once that sound is included, even though the
    // recording itself has just failed to start.
    EXPECT_EQ(page.findChild<QPushButton*>("openSystemSoundSettings"), nullptr);
    page.findChild<QCheckBox*>("systemAudio")->click();
    EXPECT_TRUE(model.recording()->includeSystemAudio());
    EXPECT_NE(page.findChild<QPushButton*>("openSystemSoundSettings"), nullptr);
}

TEST(RecordingSettingsPageTests, WithoutALocalRecordingThePageIsEmpty) {
    // The plain base fixture is used on purpose: its makeRecording returns null, so the model has
    // no recording to show.
    SettingsFixture f;
    auto& model = f.make();
    ASSERT_EQ(model.recording(), nullptr);
    RecordingSettingsPage page(model, f.services);
    EXPECT_TRUE(shownTexts(page).empty());
}

}  // namespace
}  // namespace quillmere::testing
