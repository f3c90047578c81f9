/*
 * Checks when the model records, pauses or stays stopped, and which error or notice it shows. A
 * start has to pass consent, the stored pause, the microphone permission and the lock on the data
 * folder before the capture engine is tried. The capture fake counts starts and stops and lets a
 * test raise engine events, while the harness keeps permission requests until the test answers
 * them. Events and answers take effect when the main queue is pumped, and stored settings are read
 * back to see what a restart would find.
 */
#include "QuillmereRecorder/RecorderModel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "QuillmereSender/DataRootLock.hpp"

namespace quillmere {
namespace {

using testing::RecorderModelHarness;
using Mic = RecorderEnvironment::MicAuthorization;
using State = RecorderModel::State;

// Names the case in the trace of the start-up table. There is no default branch, so a compiler
// that checks enum switches can point out a new value; the last return covers a value outside the
// enum.
const char* micName(Mic mic) {
    switch (mic) {
    case Mic::notDetermined:
        return "not determined";
    case Mic::authorized:
        return "authorized";
    case Mic::denied:
        return "denied";
    case Mic::restricted:
        return "restricted";
    }
    return "?";
}

TEST(RecorderModelRecordingTests, StartUpFollowsConsentPauseAndPermission) {
    // One row of the table. An empty consent or paused means the setting has no stored value, and
    // an empty answer means the user must not be asked at all.
    struct Case {
        std::optional<std::string> consent;
        std::optional<std::string> paused;
        Mic mic;
        std::optional<bool> answer;  // the user's answer when asked
        State state;
        bool micDenied;
    };
    const Case cases[] = {
        // No consent: nothing starts, whatever else holds.
        {std::nullopt, std::nullopt, Mic::authorized, std::nullopt, State::stopped, false},
        {"0", std::nullopt, Mic::authorized, std::nullopt, State::stopped, false},
        // Consent: the pause decides.
        {"1", std::nullopt, Mic::authorized, std::nullopt, State::recording, false},
        {"1", "0", Mic::authorized, std::nullopt, State::recording, false},
        {"1", "yes", Mic::authorized, std::nullopt, State::recording, false},
        {"1", "1", Mic::authorized, std::nullopt, State::stopped, false},
        // Consent and no pause: the permission decides.
        {"1", std::nullopt, Mic::denied, std::nullopt, State::stopped, true},
        {"1", std::nullopt, Mic::restricted, std::nullopt, State::stopped, true},
        {"1", std::nullopt, Mic::notDetermined, true, State::recording, false},
        {"1", std::nullopt, Mic::notDetermined, false, State::stopped, true},
        // Paused: nobody is asked.
        {"1", "1", Mic::notDetermined, std::nullopt, State::stopped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("consent " + c.consent.value_or("-") + ", paused " + c.paused.value_or("-") +
                     ", mic " + micName(c.mic));
        RecorderModelHarness harness;
        // Assigned even when empty, so a row can ask for a setting that is not there. Among the
        // pause values only "1" holds recording back; "0" and "yes" do not.
        harness.settings["recorder_consent"] = c.consent;
        harness.settings["recorder_paused"] = c.paused;
        harness.mic = c.mic;
        auto model = harness.make();
        if (c.answer) {
            // The fake keeps the model's callback, and calling it plays the user's reply. Nothing
            // changes until the queue is pumped.
            ASSERT_EQ(harness.micRequests.size(), 1u);
            harness.micRequests.front()(*c.answer);
            harness.main->pump();
        } else {
            EXPECT_TRUE(harness.micRequests.empty());
        }
        EXPECT_EQ(model->state(), c.state);
        EXPECT_EQ(model->micDenied(), c.micDenied);
        // The engine has to agree with the state shown, not merely the state with the table.
        EXPECT_EQ(harness.capture->running, c.state == State::recording);
        EXPECT_EQ(model->recordError(), std::nullopt);
        // Only a successful start forgets the pause; a refusal leaves it as it was.
        const auto paused = harness.stored(*model, "recorder_paused");
        // With paused at "0" and a start that succeeds, the row is gone afterwards. With paused at
        // "1" the model stays stopped and the row still reads "1".
        EXPECT_EQ(paused, c.state == State::recording ? std::nullopt : c.paused);
    }
}

TEST(RecorderModelRecordingTests, APauseSurvivesARestartAndTheNextStartForgetsIt) {
    RecorderModelHarness harness;
    harness.settings["recorder_consent"] = "1";
    {
        // The inner scope ends this model before the next one is made, as a restart would.
        auto model = harness.make();
        ASSERT_EQ(model->state(), State::recording);
        model->pause();
        EXPECT_EQ(model->state(), State::paused);
        EXPECT_EQ(harness.capture->stops, 1);
        EXPECT_EQ(harness.stored(*model, "recorder_paused"), "1");
    }
    // Clears what the harness would lay down at the next make(), so the second model works from
    // what the first one stored.
    harness.settings.clear();
    auto model = harness.make();
    EXPECT_EQ(model->state(), State::stopped);
    // The first model did record, so a zero here also shows that make() hands out a new capture
    // fake with fresh counts.
    EXPECT_EQ(harness.capture->starts, 0);

    model->startRecording();
    harness.main->pump();
    EXPECT_EQ(model->state(), State::recording);
    EXPECT_EQ(harness.stored(*model, "recorder_paused"), std::nullopt);
}

TEST(RecorderModelRecordingTests, OnlyTheHolderOfTheFoldersLockRecordsAndTheOtherSaysWhy) {
    RecorderModelHarness harness;
    harness.settings["recorder_consent"] = "1";
    {
        // Another recorder process (started in another session) records on this data root.
        std::filesystem::create_directories(harness.root());
        // Held by the test in place of the other process. The folder has to exist first, since the
        // lock is a file inside it.
        DataRootLock other(DataRootLock::recordingFile(harness.root()));
        ASSERT_TRUE(other.tryLock());
        auto model = harness.make();
        EXPECT_EQ(model->state(), State::stopped);
        // The refusal is told already at start-up, where nobody has pressed anything.
        EXPECT_EQ(model->recordError(), std::string(RecorderModel::otherRecorderText));
        EXPECT_EQ(harness.capture->starts, 0);
        model->startRecording();
        harness.main->pump();
        EXPECT_EQ(harness.capture->starts, 0);
        EXPECT_EQ(model->recordError(), std::string(RecorderModel::otherRecorderText));

        // Once the other one has ended, a start takes the folder and records.
        other.unlock();
        // The lock is tried again at each start, so the same model can take the folder without
        // being made anew.
        model->startRecording();
        harness.main->pump();
        EXPECT_TRUE(model->ownsRecordingFolder());
        EXPECT_EQ(model->state(), State::recording);
        EXPECT_EQ(harness.capture->starts, 1);
        EXPECT_EQ(model->recordError(), std::nullopt);
    }
    // The model is gone by now. Whatever it left in the queue still runs here and must cope with
    // that.
    harness.main->pump();
}

TEST(RecorderModelRecordingTests, APauseWhileThePermissionIsAskedForWins) {
    RecorderModelHarness harness;
    harness.mic = Mic::notDetermined;
    auto model = harness.make();
    model->giveConsent();
    ASSERT_EQ(harness.micRequests.size(), 1u);
    // The pause comes between the question and its answer. The late "yes" must not start the
    // engine over the user's newer wish.
    model->pause();
    harness.micRequests.front()(true);
    harness.main->pump();
    EXPECT_EQ(model->state(), State::paused);
    EXPECT_FALSE(harness.capture->running);
}

TEST(RecorderModelRecordingTests, StartingWhileRecordingChangesNothing) {
    RecorderModelHarness harness;
    harness.settings["recorder_consent"] = "1";
    auto model = harness.make();
    // An error from the running engine is shown but does not end the recording, as the state at
    // the end confirms.
    harness.capture->onEvent(Recorder::Event::failed("録音を書けません: 満杯です"));
    harness.main->pump();
    ASSERT_EQ(model->recordError(), "録音を書けません: 満杯です");

    // Does nothing while recording. A start that went through would have cleared the error and
    // raised the count of starts to 2.
    model->startRecording();
    harness.main->pump();
    EXPECT_EQ(model->recordError(), "録音を書けません: 満杯です");
    EXPECT_EQ(harness.capture->starts, 1);
    EXPECT_EQ(model->state(), State::recording);
}

TEST(RecorderModelRecordingTests, AnEngineThatDoesNotStartStopsWithItsError) {
    RecorderModelHarness harness;
    auto model = harness.make();
    // Set after make(), because the capture fake belongs to the model just made.
    harness.capture->startError = "マイクがありません";
    model->giveConsent();
    harness.main->pump();
    EXPECT_EQ(model->state(), State::stopped);
    EXPECT_EQ(model->recordError(), "録音を始められません: マイクがありません");
    // Consent outlives the failed start, so the user is not asked for it again.
    EXPECT_EQ(harness.stored(*model, "recorder_consent"), "1");

    // The next start clears the old error before it tries.
    harness.capture->startError.reset();
    model->startRecording();
    harness.main->pump();
    EXPECT_EQ(model->state(), State::recording);
    EXPECT_EQ(model->recordError(), std::nullopt);
}

TEST(RecorderModelRecordingTests, ATestInputNeedsNoPermissionAndReportsItsEnd) {
    RecorderModelHarness harness;
    harness.mic = Mic::denied;
    auto model = harness.make();
    // With a test input the microphone is not used, so even a denied permission neither stops the
    // start nor sets the denied flag.
    harness.capture->testInput = true;
    model->giveConsent();
    harness.main->pump();
    EXPECT_EQ(model->state(), State::recording);
    EXPECT_FALSE(model->micDenied());
    EXPECT_TRUE(harness.micRequests.empty());

    harness.capture->onEvent(Recorder::Event::inputEnded());
    harness.main->pump();
    // The end of the input is reported as a notice, not as an error.
    EXPECT_EQ(model->notice(), "試験用の音声を流し終えました");
}

TEST(RecorderModelRecordingTests, EngineEventsLandInTheirFields) {
    RecorderModelHarness harness;
    harness.settings["recorder_consent"] = "1";
    auto model = harness.make();

    harness.capture->onEvent(Recorder::Event::micSilent(true));
    harness.capture->onEvent(
        Recorder::Event::systemFailed("このコンピュータから出る音を取れません: 無音"));
    // One pump delivers both events, and each lands in its own field without disturbing the
    // recording.
    harness.main->pump();
    EXPECT_TRUE(model->micSilent());
    EXPECT_EQ(model->systemAudioError(), "このコンピュータから出る音を取れません: 無音");
    EXPECT_EQ(model->state(), State::recording);

    // A pause also ends the silence warning.
    model->pause();
    // Checked without a pump: pause() clears the flag itself, before it returns.
    EXPECT_FALSE(model->micSilent());
}

TEST(RecorderModelRecordingTests, SystemAudioIsStoredAndItsFailureShown) {
    RecorderModelHarness harness;
    auto model = harness.make();

    // Not recording: only the wish is recorded.
    harness.capture->systemError = "タップを作れません";
    model->setSystemAudio(true);
    EXPECT_TRUE(model->includeSystemAudio());
    EXPECT_EQ(model->systemAudioError(), std::nullopt);
    EXPECT_EQ(harness.stored(*model, "recorder_system_audio"), "1");
    EXPECT_TRUE(harness.capture->systemAudio);

    model->giveConsent();
    harness.main->pump();
    // Off and on again while recording forces a new attempt, and this one meets the failure.
    model->setSystemAudio(false);
    model->setSystemAudio(true);
    // The wish stays on although the attempt failed; only the error tells that nothing is
    // captured.
    EXPECT_TRUE(model->includeSystemAudio());
    EXPECT_EQ(model->systemAudioError(),
              "このコンピュータから出る音を取れません: タップを作れません");

    model->setSystemAudio(false);
    EXPECT_EQ(model->systemAudioError(), std::nullopt);
    // Switching off stores "0" and keeps the row, unlike the pause, whose row is removed.
    EXPECT_EQ(harness.stored(*model, "recorder_system_audio"), "0");
}

TEST(RecorderModelRecordingTests, ALoginItemThatCannotChangeShowsTheRealState) {
    RecorderModelHarness harness;
    auto model = harness.make();
    model->setLaunchAtLogin(true);
    EXPECT_TRUE(model->launchAtLogin());

    harness.loginItemError = "書けません";
    model->setLaunchAtLogin(false);
    // The switch keeps showing the login item as it really is, still on, and not the value that
    // was asked for.
    EXPECT_TRUE(model->launchAtLogin());
    EXPECT_EQ(model->notice(), "ログイン時の起動を変えられません: 書けません");
}

}  // namespace
}  // namespace quillmere
