/*
 * Checks what a RecorderModel starts, refuses to start or leaves alone, and how its public state
 * follows settings, capture events and time. Settings and environment values are put in place
 * before make or create, because the model acts on them as it is built. Time is under the tests'
 * control: advancing the fake boot clock makes waits come due, and pumping the main queue delivers
 * their effects. The snapshot tests switch on the environment's snapshot flag and check that a
 * model which only looks starts no devices or cycles and changes nothing on disk.
 */
#include "QuillmereRecorder/RecorderModel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"

namespace quillmere {
namespace {

using testing::RecorderModelHarness;
using namespace std::chrono_literals;

TEST(RecorderModelStartTests, ALibraryThatCannotBeOpenedStillYieldsAServingModel) {
    RecorderModelHarness harness;
    // Makes opening the library fail with this text. The failure does not escape from make: the
    // model is still returned and shows the text behind its own prefix.
    harness.senderError = "鍵のファイルが壊れています";
    auto model = harness.make();

    ASSERT_TRUE(model->startupError());
    EXPECT_EQ(*model->startupError(), "データを開けません: 鍵のファイルが壊れています");
    EXPECT_EQ(model->sender(), nullptr);
    EXPECT_EQ(model->browser().store(), nullptr);
    // The browser's service is the model itself, even with no library behind it. The cast turns
    // the model pointer into its ConversationService base, so both sides are compared as the same
    // type.
    EXPECT_EQ(model->browser().service().get(), static_cast<ConversationService*>(model.get()));
    EXPECT_EQ(model->recorder(), nullptr);
    EXPECT_FALSE(model->loopRunning());
    EXPECT_EQ(model->discovery(), nullptr);
    EXPECT_EQ(model->menuIcon(), "exclamationmark.triangle");

    // Nothing that needs the library runs: no cycle, no recording, no timer.
    model->kick();
    model->startRecording();
    harness.main->pump();
    EXPECT_TRUE(harness.cycles.empty());
    EXPECT_FALSE(model->status());
    EXPECT_EQ(model->state(), RecorderModel::State::stopped);
    // No wait is pending on the clock, which shows that neither the send loop nor anything else
    // armed a timer.
    EXPECT_EQ(harness.bootClock->pending(), 0u);
}

TEST(RecorderModelStartTests, AFullStartRegistersTheServiceAndRunsTheFirstCycle) {
    RecorderModelHarness harness;
    auto model = harness.make();

    EXPECT_FALSE(model->startupError());
    ASSERT_NE(model->sender(), nullptr);
    // Browser and sender hold the same store, so the browser reads the very data the sender works
    // with.
    EXPECT_EQ(model->browser().store(), model->sender()->store);
    EXPECT_EQ(model->browser().service().get(), static_cast<ConversationService*>(model.get()));
    EXPECT_NE(model->recorder(), nullptr);
    EXPECT_TRUE(model->loopRunning());
    EXPECT_NE(harness.bonjour, nullptr);
    EXPECT_EQ(harness.cycles.size(), 1u);
    EXPECT_TRUE(model->status());
    EXPECT_EQ(model->page(), RecorderPage::recording);
    EXPECT_EQ(model->p2pState(), "止まっています");
    EXPECT_EQ(model->tailnetState(), "止まっています");
    // No cycle has delivered a library card yet, so a fixed name is shown; once a status brings a
    // card, its name takes over.
    EXPECT_EQ(model->libraryName(), "Quillmere");
}

TEST(RecorderModelStartTests, ASnapshotStartsNothingAndLeavesTheWorkingFolderAlone) {
    RecorderModelHarness harness;
    // With consent stored as "1" an ordinary start would record, so the stopped state at the end
    // is owed to the snapshot flag alone.
    harness.settings[std::string(RecorderModel::consentKey)] = "1";
    std::filesystem::path leftover;
    {
        auto running = harness.make();
        leftover = running->recordingFolder() / "open.m4a";
        std::filesystem::create_directories(leftover.parent_path());
        std::ofstream(leftover) << "being written";
    }
    harness.main->pump();
    // Clears what the first model left in the harness, so that a capture, browser or cycle found
    // below could come only from the snapshot.
    harness.capture.reset();
    harness.bonjour = nullptr;
    harness.cycles.clear();

    auto environment = harness.environment();
    environment.snapshot = true;
    auto model = RecorderModel::create(std::move(environment));
    harness.main->pump();
    EXPECT_FALSE(model->startupError());
    EXPECT_EQ(model->recorder(), nullptr);
    EXPECT_EQ(harness.capture, nullptr);
    EXPECT_FALSE(model->loopRunning());
    EXPECT_EQ(harness.bonjour, nullptr);
    EXPECT_TRUE(harness.cycles.empty());
    EXPECT_EQ(model->reporter(), nullptr);
    // A model that owned the folder would clear this file at start, since it is neither readable
    // audio nor a kept chunk. The snapshot does not own the folder, so the file stays.
    EXPECT_FALSE(model->ownsRecordingFolder());
    EXPECT_TRUE(std::filesystem::exists(leftover));
    EXPECT_EQ(model->state(), RecorderModel::State::stopped);
}

// A snapshot may run beside a recorder that works on the same data root: it looks at the send
// queue without taking the writers' lock, so it neither waits for them nor leaves a lock file.
TEST(RecorderModelStartTests, ASnapshotLooksAtTheSendQueueWithoutTheWritersLock) {
    RecorderModelHarness harness;
    const std::filesystem::path queued = harness.home / "queued.m4a";
    std::ofstream(queued) << "audio";
    {
        // The writer has its own block so that it is gone before the lock file is removed. After
        // that removal, a lock file found later must have been made by the snapshot.
        Sender writer(AppPaths(harness.root()), "Test Recorder");
        writer.outbox->enqueue(queued, harness.now, 1.0, 0.5, "");
    }
    const auto lock = harness.root() / "outbox.lock";
    std::filesystem::remove(lock);

    auto environment = harness.environment();
    environment.snapshot = true;
    environment.makeSender = nullptr;  // the recorder's own choice for a snapshot
    auto model = RecorderModel::create(std::move(environment));
    harness.main->pump();
    ASSERT_FALSE(model->startupError());
    ASSERT_NE(model->sender(), nullptr);
    const auto& outbox = *model->sender()->outbox;
    EXPECT_EQ(outbox.items().size(), 1u);
    EXPECT_EQ(outbox.count(), 1);
    // The five characters of "audio"; streaming the text writes no terminating zero.
    EXPECT_EQ(outbox.bytes(), 5);
    EXPECT_FALSE(model->sender()->status().reachable);  // looking asks the library nothing
    EXPECT_FALSE(std::filesystem::exists(lock));
    // What writes is refused, and still makes no lock.
    const std::filesystem::path another = harness.home / "another.m4a";
    std::ofstream(another) << "audio";
    // Enqueueing throws instead of failing silently, and the source file must still exist
    // afterwards, because a successful enqueue would have taken it away.
    EXPECT_ANY_THROW(model->sender()->outbox->enqueue(another, harness.now, 1.0, 0.5, ""));
    EXPECT_TRUE(std::filesystem::exists(another));
    EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST(RecorderModelStartTests, SettingsAreReadByTheirOwnRules) {
    const testing::TempDir scratch("quillmere-watched");
    // The watch folder setting is only compared as text, so the test does not create this
    // subfolder.
    const std::string watched = (scratch / "watched").string();
    WatchSettings custom;
    custom.notConsumedMinutes = 5;
    custom.quietWhilePresenting = false;

    // One stored setting and the check it must pass; a value of nullopt means the key is absent.
    struct Case {
        const char* key;
        std::optional<std::string> value;
        std::function<void(const RecorderModel&)> check;
    };
    // The switches do not share one rule. P2P is on unless the value is "0", so an absent value
    // and even "false" leave it on. Consent and system audio need "1", so "true" and "yes" leave
    // them off. Absent text settings read as empty, and notification settings that do not parse
    // become the defaults.
    const Case cases[] = {
        {"recorder_p2p", std::nullopt, [](const auto& m) { EXPECT_TRUE(m.p2pEnabled()); }},
        {"recorder_p2p", "0", [](const auto& m) { EXPECT_FALSE(m.p2pEnabled()); }},
        {"recorder_p2p", "false", [](const auto& m) { EXPECT_TRUE(m.p2pEnabled()); }},
        {"recorder_p2p", "1", [](const auto& m) { EXPECT_TRUE(m.p2pEnabled()); }},
        {"recorder_consent", "1", [](const auto& m) { EXPECT_TRUE(m.consentGiven()); }},
        {"recorder_consent", "true", [](const auto& m) { EXPECT_FALSE(m.consentGiven()); }},
        {"recorder_consent", std::nullopt, [](const auto& m) { EXPECT_FALSE(m.consentGiven()); }},
        {"recorder_system_audio", "1", [](const auto& m) { EXPECT_TRUE(m.includeSystemAudio()); }},
        {"recorder_system_audio", "yes",
         [](const auto& m) { EXPECT_FALSE(m.includeSystemAudio()); }},
        {"recorder_tailnet", "1", [](const auto& m) { EXPECT_TRUE(m.tailnetEnabled()); }},
        {"recorder_tailnet", "0", [](const auto& m) { EXPECT_FALSE(m.tailnetEnabled()); }},
        {"recorder_tailnet", std::nullopt, [](const auto& m) { EXPECT_FALSE(m.tailnetEnabled()); }},
        {"recorder_tailnet_control", "https://hs.example.org",
         [](const auto& m) { EXPECT_EQ(m.tailnetControl(), "https://hs.example.org"); }},
        {"recorder_tailnet_control", std::nullopt,
         [](const auto& m) { EXPECT_EQ(m.tailnetControl(), ""); }},
        {"recorder_file_device", "ICレコーダー",
         [](const auto& m) { EXPECT_EQ(m.fileDevice(), "ICレコーダー"); }},
        {"recorder_file_device", std::nullopt,
         [](const auto& m) { EXPECT_EQ(m.fileDevice(), ""); }},
        {"recorder_watch_folder", watched,
         [watched](const auto& m) { EXPECT_EQ(m.watchFolder(), watched); }},
        {"recorder_notify", custom.json(),
         [custom](const auto& m) { EXPECT_EQ(m.watchSettings(), custom); }},
        {"recorder_notify", "not json",
         [](const auto& m) { EXPECT_EQ(m.watchSettings(), WatchSettings()); }},
    };
    for (const auto& c : cases) {
        // Adds the key and value to a failure message, since all cases share the same few check
        // lines.
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.value_or("(absent)"));
        // A new harness for each case keeps one case's setting from leaking into the next.
        RecorderModelHarness harness;
        harness.settings[c.key] = c.value;
        auto model = harness.make();
        c.check(*model);
    }
}

TEST(RecorderModelStartTests, ConsentOtherThanOneStartsNoRecording) {
    RecorderModelHarness harness;
    harness.settings["recorder_consent"] = "true";
    auto model = harness.make();
    EXPECT_EQ(model->state(), RecorderModel::State::stopped);
    // The capture has been built, so zero starts means it was left idle and not that it was
    // missing.
    EXPECT_EQ(harness.capture->starts, 0);
}

TEST(RecorderModelStartTests, TheMenuIconWarnsFirst) {
    RecorderModelHarness harness;
    auto model = harness.make();
    EXPECT_EQ(model->menuIcon(), "pause.circle");

    // Giving consent is enough to begin recording; no separate startRecording call is needed.
    model->giveConsent();
    harness.main->pump();
    ASSERT_EQ(model->state(), RecorderModel::State::recording);
    EXPECT_EQ(model->menuIcon(), "waveform.circle.fill");

    struct Case {
        Recorder::Event event;
        const char* icon;
    };
    const Case cases[] = {
        {Recorder::Event::micSilent(true), "exclamationmark.triangle"},
        {Recorder::Event::micSilent(false), "waveform.circle.fill"},
        {Recorder::Event::failed("録音を書けません: 満杯です"), "exclamationmark.triangle"},
    };
    // The cases run in order on one model: silence raises the warning, its end withdraws it, and
    // the failure raises it again from a clean icon.
    for (const auto& c : cases) {
        harness.capture->onEvent(c.event);
        harness.main->pump();
        EXPECT_EQ(model->menuIcon(), c.icon);
    }
    // The failure event changes the icon but not the state, so a warning icon does not mean that
    // recording has stopped.
    EXPECT_EQ(model->state(), RecorderModel::State::recording);
}

TEST(RecorderModelStartTests, TheNoticeClearsTenSecondsAfterTheLastNewText) {
    RecorderModelHarness harness;
    auto model = harness.make();

    // A's wait ends at 10 s. B arrives at 5 s and must last until 15 s, so the check at 11 s
    // catches an old wait that clears a newer text.
    model->setNotice(std::string("A"));
    harness.bootClock->advance(5s);
    model->setNotice(std::string("B"));
    harness.bootClock->advance(6s);  // 11 s after A, 6 s after B
    harness.main->pump();
    EXPECT_EQ(model->notice(), "B");
    harness.bootClock->advance(4s);  // 10 s after B
    harness.main->pump();
    EXPECT_EQ(model->notice(), std::nullopt);

    // Setting the shown text again starts no new wait.
    model->setNotice(std::string("C"));
    harness.bootClock->advance(8s);
    model->setNotice(std::string("C"));
    // Ten seconds after C was first set. Had the repeat at 8 s begun a new wait, C would stay
    // until 18 s and the check below would fail.
    harness.bootClock->advance(2s);
    harness.main->pump();
    EXPECT_EQ(model->notice(), std::nullopt);
}

}  // namespace
}  // namespace quillmere
