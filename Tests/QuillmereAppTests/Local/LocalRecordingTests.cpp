/*
 * Runs LocalRecording against a temporary library with a fake microphone, system sound and
 * permission, from launch through consent, start, pause and quit to the next launch. Sound goes in
 * through the microphone, is gathered in chunk files in a working folder, and moves into the
 * library when a chunk is closed; the pipeline is then woken. Starts and engine events pass
 * through the main executor, so a result is there only after a pump. The library and the fakes
 * outlive each launch(), which is how tests show what the stored switches and leftover files do to
 * the next run.
 */
#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "QuillmereApp/LocalRecording.hpp"
#include "QuillmereAppTests/Local/LocalFakes.hpp"
#include "QuillmereCapture/Chunks/KeptChunks.hpp"
#include "QuillmereCaptureTests/CaptureFakes.hpp"
#include "QuillmereCore/SQL/Row.hpp"
#include "QuillmereSender/DataRootLock.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/ProgramRun.hpp"
#include "Support/PumpMainExecutor.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

/// What a start-up sweep that cleared one chunk file reports.
KeptChunks::SweepResult oneCleared() {
    KeptChunks::SweepResult result;
    result.cleared = 1;
    return result;
}
using State = LocalRecording::State;
using Status = MicPermission::Status;

// The name given to the recorder; it comes back as the source of each chunk it stores.
constexpr const char* computer = "会議室の Mac";

// Mono at 16000 frames a second, so 1600 frames last a tenth of a second. A constant value also
// fixes the peak; 0 is silence.
AudioBuffer filled(std::int64_t frames, float value) {
    return AudioBuffer::mono(std::vector<float>(static_cast<std::size_t>(frames), value), 16000);
}

/// A library, a fake microphone, tap and permission, and the main thread as a pump: every
/// launch of the application is one `launch()`.
struct LocalFixture {
    // The variables are unset while the fixture lives: an input inherited from the environment
    // would be played instead of the fake microphone and would skip the permission.
    ScopedEnv noInput{"QUILLMERE_RECORDER_INPUT", nullptr};
    ScopedEnv noSystemInput{"QUILLMERE_RECORDER_SYSTEM_INPUT", nullptr};
    ScopedEnv noSpeed{"QUILLMERE_RECORDER_SPEED", nullptr};
    testing::TestLibrary library;
    std::shared_ptr<testing::PumpMainExecutor> main = std::make_shared<testing::PumpMainExecutor>();
    std::shared_ptr<testing::FakeMicState> mic = std::make_shared<testing::FakeMicState>();
    std::shared_ptr<testing::FakeTapState> tap = std::make_shared<testing::FakeTapState>();
    std::shared_ptr<testing::FakeMicPermission> permission =
        std::make_shared<testing::FakeMicPermission>();
    testing::FakeFiles files;
    // Switch off before launch() in tests that look for chunks in the library or files on disk;
    // the recorder then writes real files.
    bool fakeFiles = true;
    // Shared with the callback given to the recorder, which holds its own reference, and atomic so
    // that it may be counted from another thread.
    std::shared_ptr<std::atomic<int>> kicks = std::make_shared<std::atomic<int>>(0);
    int alerts = 0;
    bool acceptAlert = false;
    // Declared after the fakes and the files, so it is destroyed before them; its functions still
    // refer to the fixture.
    std::unique_ptr<LocalRecording> recording;
    // The time stamped on spoken sound, in seconds since 1970. It goes on over several launches,
    // so later chunks start later.
    double clock = 1'797'210'000;

    LocalRecording& launch() {
        // The old instance goes before the new one is made, as in a real restart. Two at once
        // would compete for the recording lock of the same data root.
        recording.reset();
        LocalRecording::Environment environment;
        environment.main = main;
        environment.permission = permission;
        environment.askConsent = [this](const LocalRecording::ConsentAlert&) {
            ++alerts;
            return acceptAlert;
        };
        environment.computerName = [] { return std::string(computer); };
        environment.devices.makeMic = testing::fakeMics(mic);
        environment.devices.tap = std::make_unique<testing::FakeTap>(tap);
        if (fakeFiles)
            environment.devices.makeFile = files.factory();
        auto k = kicks;
        // The environment is moved in, as it owns the fake tap. Creation sweeps the working folder
        // and may queue a start; the pump lets that start finish, so callers can check the state
        // at once.
        recording = std::make_unique<LocalRecording>(
            library.shared(), [k] { ++*k; }, std::move(environment));
        main->pump();
        return *recording;
    }

    void set(std::string_view key, std::optional<std::string> value) {
        library.store().setSettingValue(key, value);
    }
    std::optional<std::string> setting(std::string_view key) {
        return library.store().settingValue(key);
    }

    /// Speaks `seconds` of one value into the microphone and waits until the capture queue has
    /// taken it.
    void speak(double seconds, float value = 0.3f) {
        // Ten buffers a second. Adding 0.5 before the cut rounds to the nearest count: 1.5 seconds
        // give 15 buffers, and 0.1f, which is slightly off as a float, gives 1.
        for (int i = 0; i < static_cast<int>(seconds * 10 + 0.5); ++i) {
            mic->speak(filled(1600, value), Date(clock));
            clock += 0.1;
        }
        // An empty task run with sync returns only after the buffers queued before it; the pump
        // then delivers the events they sent to the main thread.
        recording->recorder()->queue().sync([] {});
        main->pump();
    }

    int micStarts() {
        // The counters are shared with the recorder, so they are read under the lock of their
        // state.
        std::lock_guard guard(mic->lock);
        return mic->starts;
    }
    int tapStarts() {
        std::lock_guard guard(tap->lock);
        return tap->starts;
    }

    // A missing value becomes -1, which cannot be taken for an empty table.
    std::int64_t chunkCount() {
        return quillmere::testing::item(library.db().query("SELECT COUNT(*) AS n FROM chunks"), 0)
            .int_("n")
            .value_or(-1);
    }
    std::vector<std::string> chunkSources() {
        std::vector<std::string> sources;
        for (const auto& row : library.db().query("SELECT source FROM chunks ORDER BY id"))
            sources.push_back(row.string("source").value_or(""));
        return sources;
    }
    fs::path working() const { return library.root() / "recording"; }
};

TEST(LocalRecordingTests, ResumesAtLaunchOnlyWithConsentAndRecordingLeftOn) {
    struct Case {
        std::optional<std::string> consent;
        std::optional<std::string> on;
        bool resumes;
    };
    // Only the exact text "1" counts, and both keys need it. "yes", "true" and "1 " with a space
    // all mean no, so a damaged value can never switch the microphone on.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {"1", std::nullopt, false},
        {"1", "0", false},
        {std::nullopt, "1", false},
        {"0", "1", false},
        {"1", "1", true},
        {"yes", "1", false},
        {"1", "true", false},
        {"1 ", "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.consent.value_or("(none)") + " / " + c.on.value_or("(none)"));
        LocalFixture f;
        f.set(LocalRecording::consentKey, c.consent);
        f.set(LocalRecording::onKey, c.on);
        auto& r = f.launch();
        // An absent value compares unequal to "1", so this covers the first and fourth cases as
        // well.
        EXPECT_EQ(r.consentGiven(), c.consent == "1");
        EXPECT_EQ(r.state(), c.resumes ? State::recording : State::stopped);
        EXPECT_EQ(f.micStarts(), c.resumes ? 1 : 0);
        EXPECT_EQ(f.alerts, 0);
        EXPECT_EQ(r.recordError(), std::nullopt);
        // A launch changes none of the stored choices.
        EXPECT_EQ(f.setting(LocalRecording::onKey), c.on);
        EXPECT_EQ(f.setting(LocalRecording::consentKey), c.consent);
    }
}

TEST(LocalRecordingTests, TheUsersSwitchCarriesOverToTheNextLaunch) {
    LocalFixture f;
    f.acceptAlert = true;
    // The request only queues the start; the pump carries it out. The alert is answered with yes,
    // and both keys are written.
    f.launch().askConsentAndStart();
    f.main->pump();
    EXPECT_EQ(f.alerts, 1);
    EXPECT_EQ(f.recording->state(), State::recording);
    EXPECT_EQ(f.setting(LocalRecording::consentKey), "1");
    EXPECT_EQ(f.setting(LocalRecording::onKey), "1");

    // Quit while recording: the next launch records again, without asking.
    EXPECT_EQ(f.launch().state(), State::recording);
    EXPECT_EQ(f.alerts, 1);

    // Paused, then quit: it stays off.
    f.recording->pause();
    EXPECT_EQ(f.recording->state(), State::paused);
    EXPECT_EQ(f.setting(LocalRecording::onKey), "0");
    EXPECT_EQ(f.launch().state(), State::stopped);
    // The counter lives in the shared fake and adds up over launches: one start from the switch,
    // one from the second launch, none from the third.
    EXPECT_EQ(f.micStarts(), 2);
}

TEST(LocalRecordingTests, TheConsentAlertAsksOnlyOnceAndItsCancelStoresNothing) {
    LocalFixture f;
    auto& r = f.launch();
    f.acceptAlert = false;
    r.askConsentAndStart();
    f.main->pump();
    EXPECT_EQ(f.alerts, 1);
    EXPECT_FALSE(r.consentGiven());
    EXPECT_EQ(r.state(), State::stopped);
    // Cancelling leaves the key absent rather than "0", so the question can come again.
    EXPECT_EQ(f.setting(LocalRecording::consentKey), std::nullopt);
    EXPECT_EQ(f.setting(LocalRecording::onKey), std::nullopt);
    EXPECT_EQ(f.micStarts(), 0);

    r.giveConsent();
    f.main->pump();
    EXPECT_EQ(r.state(), State::recording);
    // The pause between the two makes the next request a real start; it must go ahead on the
    // stored consent.
    r.pause();
    r.askConsentAndStart();
    f.main->pump();
    EXPECT_EQ(f.alerts, 1);  // consent given: no second alert
    EXPECT_EQ(r.state(), State::recording);
}

TEST(LocalRecordingTests, RefusedPermissionStopsWithoutErrorAndTheNextLaunchTriesAgain) {
    for (auto refusal : {Status::denied, Status::restricted}) {
        SCOPED_TRACE(static_cast<int>(refusal));
        LocalFixture f;
        f.permission->set(refusal);
        f.set(LocalRecording::consentKey, "1");
        f.set(LocalRecording::onKey, "1");
        auto& r = f.launch();
        EXPECT_TRUE(r.micDenied());
        EXPECT_EQ(r.state(), State::stopped);
        EXPECT_EQ(r.recordError(), std::nullopt);
        EXPECT_EQ(f.micStarts(), 0);
        // The switch is left on, because the refusal is the system's and not the user's. That is
        // what lets the next launch try again once the permission is given.
        EXPECT_EQ(f.setting(LocalRecording::onKey), "1");

        f.permission->set(Status::authorized);
        auto& again = f.launch();
        EXPECT_FALSE(again.micDenied());
        EXPECT_EQ(again.state(), State::recording);
    }
}

TEST(LocalRecordingTests, AnUndecidedPermissionIsAskedAndItsAnswerDecides) {
    for (bool granted : {true, false}) {
        SCOPED_TRACE(granted);
        LocalFixture f;
        // An undecided permission makes the start wait for its callback, which the fake holds
        // until answer().
        f.permission->set(Status::notDetermined);
        auto& r = f.launch();
        r.giveConsent();
        f.main->pump();
        EXPECT_EQ(f.permission->requests(), 1);
        EXPECT_EQ(r.state(), State::stopped);  // still waiting for the answer
        EXPECT_EQ(f.micStarts(), 0);

        ASSERT_TRUE(f.permission->answer(granted));
        f.main->pump();
        EXPECT_EQ(r.micDenied(), !granted);
        EXPECT_EQ(r.state(), granted ? State::recording : State::stopped);
        EXPECT_EQ(f.micStarts(), granted ? 1 : 0);
        // The switch is written only when recording has really started: "1" after a yes, still
        // absent after a no.
        EXPECT_EQ(f.setting(LocalRecording::onKey),
                  granted ? std::optional<std::string>("1") : std::nullopt);
    }
}

TEST(LocalRecordingTests, PausingWhileThePermissionAnswerIsPendingCancelsTheStart) {
    LocalFixture f;
    f.permission->set(Status::notDetermined);
    auto& r = f.launch();
    r.giveConsent();
    f.main->pump();
    ASSERT_EQ(f.permission->requests(), 1);

    // The pause comes while the callback is waiting. The late yes still runs it, and it must
    // notice that its start was called off, or the microphone would open after the user had
    // paused.
    r.pause();
    ASSERT_TRUE(f.permission->answer(true));
    f.main->pump();
    EXPECT_EQ(r.state(), State::paused);
    EXPECT_EQ(f.micStarts(), 0);
    EXPECT_EQ(f.setting(LocalRecording::onKey), "0");
    EXPECT_FALSE(r.recorder()->isRunning());

    // A start that had not even read the permission yet is cancelled the same way.
    r.start();
    r.pause();
    f.main->pump();
    EXPECT_EQ(r.state(), State::paused);
    EXPECT_EQ(f.micStarts(), 0);
}

TEST(LocalRecordingTests, AFailedStartShowsItsErrorAndLeavesTheSwitchAsItWas) {
    LocalFixture f;
    // Set after the fixture and before launch; with the switch at "0" the launch itself starts
    // nothing, so the failure belongs to the start below.
    f.mic->failStart = true;
    f.set(LocalRecording::consentKey, "1");
    f.set(LocalRecording::onKey, "0");
    auto& r = f.launch();
    r.start();
    f.main->pump();
    EXPECT_EQ(r.state(), State::stopped);
    EXPECT_EQ(r.recordError(),
              "録音を始められません: " + CaptureError::noMicrophone().description());
    // A start that fails leaves the stored switch alone: had it been written first, it would now
    // say "1".
    EXPECT_EQ(f.setting(LocalRecording::onKey), "0");

    // The next start clears the old text at once.
    f.mic->failStart = false;
    r.start();
    // Checked before the pump: the text goes in start() itself and not when the microphone opens.
    EXPECT_EQ(r.recordError(), std::nullopt);
    f.main->pump();
    EXPECT_EQ(r.state(), State::recording);
}

TEST(LocalRecordingTests, FinishedChunksGoToTheLibraryAndWakeThePipeline) {
    LocalFixture f;
    f.fakeFiles = false;  // real chunk files, moved into the library
    f.set(LocalRecording::consentKey, "1");
    f.set(LocalRecording::onKey, "1");
    auto& r = f.launch();
    ASSERT_EQ(r.state(), State::recording);
    f.speak(2);
    // Two seconds do not fill a chunk, so it is still open and the library has nothing. Pausing
    // closes it, and the pump carries it in.
    EXPECT_EQ(f.chunkCount(), 0);
    r.pause();
    f.main->pump();
    EXPECT_EQ(f.chunkSources(), std::vector<std::string>{computer});
    EXPECT_EQ(*f.kicks, 1);
    EXPECT_EQ(r.recordError(), std::nullopt);
    const auto path =
        quillmere::testing::item(f.library.db().query("SELECT audio_path FROM chunks"), 0)
            .string("audio_path");
    ASSERT_TRUE(path);
    EXPECT_TRUE(fs::is_regular_file(f.library.paths().audio() / *path));
    // The file was moved and not copied: the folder is still there, with nothing in it.
    EXPECT_TRUE(fs::is_empty(f.working()));
}

TEST(LocalRecordingTests, AChunkThatCannotBeStoredIsKeptAndRegisteredAtTheNextLaunch) {
    LocalFixture f;
    f.fakeFiles = false;
    f.set(LocalRecording::consentKey, "1");
    f.set(LocalRecording::onKey, "1");
    // A file where the chunk folder belongs makes every insertion fail.
    fs::create_directories(f.library.paths().audio());
    // A plain file under the folder's name stands in the way of creating the folder or putting
    // anything below it.
    std::ofstream(f.library.paths().audio() / "chunks") << "in the way";

    auto& r = f.launch();
    f.speak(2);
    r.pause();
    f.main->pump();
    ASSERT_TRUE(r.recordError());
    EXPECT_EQ(r.recordError()->rfind("録った塊を入れられません: ", 0), 0u) << *r.recordError();
    EXPECT_EQ(r.state(), State::paused);
    EXPECT_EQ(*f.kicks, 1);  // the pipeline is woken all the same
    EXPECT_EQ(f.chunkCount(), 0);

    // Still failing at the next launch: nothing is lost.
    f.launch();
    EXPECT_EQ(f.chunkCount(), 0);
    EXPECT_TRUE(f.recording->recordError());
    // Text under an audio name. It is added only now, so that the last launch meets a kept chunk
    // and a worthless file together.
    std::ofstream(f.working() / "stale.m4a") << "left by a crash";

    // Once the library can take it, the next launch registers it before clearing the folder.
    fs::remove(f.library.paths().audio() / "chunks");
    // The pause left the switch off, so this launch records nothing new: the chunk that appears
    // can only be the kept one.
    auto& next = f.launch();
    EXPECT_EQ(f.chunkSources(), std::vector<std::string>{computer});
    // The stale file, in which no sound reads, is said to be cleared.
    EXPECT_EQ(next.recordError(), KeptChunks::clearedText(oneCleared()));
    EXPECT_FALSE(fs::exists(f.working()));
    // One wake from the pause and one from this launch. The launch in between stored nothing and
    // woke nobody.
    EXPECT_EQ(*f.kicks, 2);
    const auto rows = f.library.db().query("SELECT started_at, duration FROM chunks");
    // Length and start were kept with the chunk: 2 seconds from the fixture's first clock value,
    // not the time of storing it.
    EXPECT_NEAR(quillmere::testing::item(rows, 0).double_("duration").value_or(0), 2.0, 0.01);
    EXPECT_NEAR(quillmere::testing::item(rows, 0).double_("started_at").value_or(0), 1'797'210'000,
                0.01);
}

TEST(LocalRecordingTests, ChunksKeptWhileRunningGoInWithTheNextChunkTheLibraryTakes) {
    LocalFixture f;
    f.fakeFiles = false;
    f.set(LocalRecording::consentKey, "1");
    f.set(LocalRecording::onKey, "1");
    fs::create_directories(f.library.paths().audio());
    std::ofstream(f.library.paths().audio() / "chunks") << "in the way";
    auto& r = f.launch();
    f.speak(2);
    r.pause();
    f.main->pump();
    ASSERT_EQ(f.chunkCount(), 0);

    // The library takes chunks again: no restart is needed for the kept one.
    fs::remove(f.library.paths().audio() / "chunks");
    // The same instance goes on. The kept chunk waits until the library accepts another, which the
    // pause after these 3 seconds brings about.
    r.start();
    f.main->pump();
    f.speak(3);
    r.pause();
    f.main->pump();
    EXPECT_EQ(f.chunkCount(), 2);
    // Ordered by the start of the sound, so the check does not depend on which chunk was inserted
    // first.
    const auto rows = f.library.db().query("SELECT duration FROM chunks ORDER BY started_at");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NEAR(rows[0].double_("duration").value_or(0), 2.0, 0.01);
    EXPECT_NEAR(rows[1].double_("duration").value_or(0), 3.0, 0.01);
    // The folder may be left empty or be removed; either way no file is left behind.
    EXPECT_TRUE(!fs::exists(f.working()) || fs::is_empty(f.working()));
}

TEST(LocalRecordingTests, WholeLeftoverChunksAreStoredWithTheirFactsAndOnlyWhatIsNotAudioGoes) {
    LocalFixture f;
    fs::create_directories(f.working() / "sub");
    // The run ended after the chunk was closed and before the library took it.
    const fs::path whole = f.working() / "whole.m4a";
    // WAV data under an .m4a name: the sweep has to judge by whether sound can be read, not by the
    // ending. The tone's 3 seconds and peak of 0.5 come back as its facts.
    testing::writeWav(whole, testing::tone(3, 16000, 440, 0.5f), 16000, 1);
    // Read before the launch, as the file is moved afterwards.
    const auto written = fs::last_write_time(whole);
    std::ofstream(f.working() / "cut-off.m4a") << "cut off while being written";
    std::ofstream(f.working() / "notes.txt") << "x";
    // A record whose audio file is absent. It goes without being counted, since the sweep reports
    // a single cleared chunk, the cut-off one.
    std::ofstream(f.working() / "gone.m4a.pending.json")
        << R"({"startedAt": 1797210000, "duration": 2, "peak": 0.1})";

    auto& r = f.launch();
    // The one chunk file in which nothing reads is said to be cleared.
    EXPECT_EQ(r.recordError(), KeptChunks::clearedText(oneCleared()));
    EXPECT_EQ(f.chunkSources(), std::vector<std::string>{computer});
    EXPECT_EQ(*f.kicks, 1);
    const auto rows = f.library.db().query("SELECT started_at, duration, peak FROM chunks");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(rows[0].double_("duration").value_or(0), 3.0, 0.01);
    EXPECT_NEAR(rows[0].double_("peak").value_or(0), 0.5, 0.01);
    // Nothing tells when the sound began, so it is worked out as the last write minus the length.
    // The file clock is converted to system time first, because its epoch may differ.
    const double end =
        std::chrono::duration<double>(std::chrono::file_clock::to_sys(written).time_since_epoch())
            .count();
    EXPECT_NEAR(rows[0].double_("started_at").value_or(0), end - 3.0, 1.0);
    // The subfolder and the text file are gone too: after a complete sweep the folder itself is
    // removed.
    EXPECT_FALSE(fs::exists(f.working()));
}

TEST(LocalRecordingTests, AChunkOfARecordingPathKilledMidChunkIsStoredOnceAtTheNextLaunch) {
    LocalFixture f;
    // The real chunk writer in a child process records 30 s of a tone into the working folder
    // and is killed (SIGKILL) with its chunk open.
    testing::TempDir logs;
    {
        testing::ProgramRun run(QUILLMERE_CHUNK_WRITER_PROGRAM, {f.working().string(), "30"}, {},
                                logs.path());
        // Waits for the report or for an early end; without the second condition a program that
        // fails at once would hold the test for the full two minutes.
        ASSERT_TRUE(testing::waitUntil(
            [&] { return run.output().find("written ") != std::string::npos || !run.running(); },
            std::chrono::seconds(120)));
        ASSERT_TRUE(run.running()) << run.errors();
        run.signal(SIGKILL);
        // An end by signal is reported as 128 plus its number, here 128 + 9 = 137, which proves
        // that the program did not close its chunk.
        EXPECT_EQ(run.wait(60), 128 + SIGKILL);
    }

    auto& r = f.launch();
    EXPECT_EQ(r.recordError(), std::nullopt);
    const auto rows = f.library.db().query("SELECT started_at, duration, audio_path FROM chunks");
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = quillmere::testing::item(rows, 0);
    // The program's start of sound, from the file's header; all but the last two seconds.
    EXPECT_NEAR(row.double_("started_at").value_or(0), 1'800'000'000.25, 0.0005);
    EXPECT_GE(row.double_("duration").value_or(0), 28.0);
    EXPECT_LE(row.double_("duration").value_or(0), 30.0);
    const auto stored = f.library.paths().audioURL(row.string("audio_path").value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(fs::is_regular_file(*stored));
    EXPECT_FALSE(fs::exists(f.working()));

    // A second launch finds nothing more to store.
    f.launch();
    EXPECT_EQ(f.chunkCount(), 1);
}

TEST(LocalRecordingTests, ALeftoverWhoseStoringAndRecordBothFailKeepsItsFactsInItsName) {
    LocalFixture f;
    fs::create_directories(f.library.paths().audio());
    // The first of two obstacles: the library cannot take the chunk.
    std::ofstream(f.library.paths().audio() / "chunks") << "in the way";
    fs::create_directories(f.working());
    const fs::path whole = f.working() / "whole.m4a";
    testing::writeWav(whole, testing::tone(2, 16000, 440, 0.25f), 16000, 1);
    // Where the record would be written, something that cannot be replaced by a file.
    fs::create_directories(f.working() / "whole.m4a.pending.json.part" / "x");
    // Lists the files whose names carry facts. With an error code, a folder that is gone gives an
    // empty list instead of an exception.
    const auto keptFiles = [&] {
        std::vector<fs::path> kept;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(f.working(), ec))
            if (KeptChunks::factsInName(entry.path()))
                kept.push_back(entry.path());
        return kept;
    };

    auto& r = f.launch();
    EXPECT_EQ(f.chunkCount(), 0);
    ASSERT_TRUE(r.recordError());
    EXPECT_EQ(r.recordError()->rfind("録った塊を入れられません: ", 0), 0u) << *r.recordError();
    // The file was renamed, not copied: the old name is free, and no record stands beside it.
    EXPECT_FALSE(fs::exists(whole));
    EXPECT_FALSE(fs::exists(KeptChunks::recordOf(whole)));
    auto kept = keptFiles();
    ASSERT_EQ(kept.size(), 1u);
    const auto facts = KeptChunks::factsInName(kept[0]);
    ASSERT_TRUE(facts);
    EXPECT_NEAR(facts->duration, 2.0, 0.01);
    EXPECT_NEAR(facts->peak, 0.25, 0.01);

    // Still refused at the next launch: it stays under its name.
    f.launch();
    EXPECT_EQ(f.chunkCount(), 0);
    // The path is compared as a whole, so a further failed launch may neither rename the file
    // again nor add a second one.
    EXPECT_EQ(keptFiles(), kept);

    // Once the library takes it, it goes in with the facts its name kept.
    fs::remove(f.library.paths().audio() / "chunks");
    auto& next = f.launch();
    EXPECT_EQ(next.recordError(), std::nullopt);
    const auto rows = f.library.db().query("SELECT started_at, duration, peak FROM chunks");
    ASSERT_EQ(rows.size(), 1u);
    // Exact here, near above: the values must come from the name as they stand. Measuring the file
    // again could give slightly different ones, and its start would be worked out from the file's
    // time.
    EXPECT_DOUBLE_EQ(rows[0].double_("duration").value_or(0), facts->duration);
    EXPECT_DOUBLE_EQ(rows[0].double_("peak").value_or(0), facts->peak);
    EXPECT_DOUBLE_EQ(rows[0].double_("started_at").value_or(0), facts->startedAt.secondsSince1970);
    EXPECT_FALSE(fs::exists(f.working()));
}

TEST(LocalRecordingTests, OnlyTheHolderOfTheRecordingLockRecordsOrClearsTheFolder) {
    LocalFixture f;
    f.set(LocalRecording::consentKey, "1");
    f.set(LocalRecording::onKey, "1");
    fs::create_directories(f.working());
    const fs::path open = f.working() / "open.m4a";
    std::ofstream(open) << "the other process's chunk, still being written";
    {
        // Another copy of the application records on this data root.
        DataRootLock other(DataRootLock::recordingFile(f.library.root()));
        ASSERT_TRUE(other.tryLock());
        // Without the lock the launch may not sweep, since the file in the folder could be another
        // process's open chunk. It also may not record, although both keys say so.
        auto& r = f.launch();
        EXPECT_FALSE(r.ownsWorkingFolder());
        EXPECT_TRUE(fs::exists(open));
        EXPECT_EQ(r.state(), State::stopped);
        EXPECT_EQ(r.recordError(), std::string(LocalRecording::otherRecorderText));
        EXPECT_EQ(f.micStarts(), 0);
        // An explicit request tries the lock again and is refused in the same way; consent alone
        // does not help.
        r.askConsentAndStart();
        f.main->pump();
        EXPECT_EQ(r.state(), State::stopped);
        EXPECT_EQ(f.micStarts(), 0);
        EXPECT_TRUE(fs::exists(open));
        // The user's switch stays on: recording resumes where the lock is free.
        EXPECT_EQ(f.setting(LocalRecording::onKey), "1");
    }
    // The other process has ended: the next start takes the folder, clears it and records.
    f.recording->start();
    f.main->pump();
    EXPECT_TRUE(f.recording->ownsWorkingFolder());
    EXPECT_FALSE(fs::exists(open));
    EXPECT_EQ(f.recording->state(), State::recording);
    EXPECT_EQ(f.micStarts(), 1);
    // What the other process left there holds no sound: cleared, and said so.
    EXPECT_EQ(f.recording->recordError(), KeptChunks::clearedText(oneCleared()));
}

TEST(LocalRecordingTests, TheWorkingFolderIsClearedAtCreation) {
    LocalFixture f;
    // Neither consent nor the switch is set, so the launch does not record and nothing creates the
    // folder anew after the sweep.
    fs::create_directories(f.working() / "sub");
    std::ofstream(f.working() / "old.m4a") << "x";
    f.launch();
    EXPECT_FALSE(fs::exists(f.working()));
    EXPECT_EQ(f.chunkCount(), 0);
}

TEST(LocalRecordingTests, EngineEventsReachTheFieldsAndStartWhileRecordingKeepsTheError) {
    LocalFixture f;
    f.set(LocalRecording::consentKey, "1");
    f.set(LocalRecording::onKey, "1");
    auto& r = f.launch();
    // The first write fails and later ones succeed. One spoken buffer is enough to cause it.
    f.files.failAppends = 1;
    f.speak(0.1f);
    ASSERT_TRUE(r.recordError());
    EXPECT_EQ(r.recordError()->rfind("録音を書けません: ", 0), 0u);
    EXPECT_EQ(r.state(), State::recording);  // failures during recording do not stop it

    // 110 buffers of zeros take the silence past ten seconds, with a second to spare.
    f.speak(11, 0.0f);  // ten seconds of silence
    EXPECT_TRUE(r.micSilent());

    const auto error = r.recordError();
    // Already recording, so this start has nothing to do. It must not clear the error either,
    // unlike a start from the stopped state.
    r.start();
    f.main->pump();
    EXPECT_EQ(r.recordError(), error);

    // Pausing clears the silence at once, before the engine says so.
    int silentChanges = 0;
    QObject::connect(&r, &LocalRecording::micSilentChanged, [&] { ++silentChanges; });
    r.pause();
    EXPECT_FALSE(r.micSilent());
    // Counted before the pump, so this one change comes from pause() itself and not from an event
    // of the engine.
    EXPECT_EQ(silentChanges, 1);
    f.main->pump();
    EXPECT_FALSE(r.micSilent());
    EXPECT_EQ(r.recordError(), error);  // a pause keeps the text
}

TEST(LocalRecordingTests, TheSystemAudioChoiceIsStoredAndAppliedAtTheNextStart) {
    LocalFixture f;
    f.set(LocalRecording::consentKey, "1");
    auto& r = f.launch();
    EXPECT_FALSE(r.includeSystemAudio());
    // While nothing is recorded the choice is only stored; the computer's sound is first opened by
    // the start below.
    r.setSystemAudio(true);
    EXPECT_TRUE(r.includeSystemAudio());
    EXPECT_EQ(f.setting(LocalRecording::systemAudioKey), "1");
    EXPECT_EQ(r.systemAudioError(), std::nullopt);
    EXPECT_EQ(f.tapStarts(), 0);

    r.start();
    f.main->pump();
    EXPECT_EQ(f.tapStarts(), 1);

    // The next launch reads the choice back.
    EXPECT_TRUE(f.launch().includeSystemAudio());
    // Switching off stores "0" rather than removing the key.
    f.recording->setSystemAudio(false);
    EXPECT_EQ(f.setting(LocalRecording::systemAudioKey), "0");
}

TEST(LocalRecordingTests, SystemAudioFailuresShowTheirTexts) {
    LocalFixture f;
    f.set(LocalRecording::consentKey, "1");
    f.set(LocalRecording::onKey, "1");
    auto& r = f.launch();
    ASSERT_EQ(r.state(), State::recording);
    f.tap->failStart = true;
    // During a recording the change is tried at once, so the error is there without a pump. The
    // choice stays on all the same: it is the user's wish, not the result.
    r.setSystemAudio(true);
    ASSERT_TRUE(r.systemAudioError());
    EXPECT_EQ(r.systemAudioError()->rfind("このコンピュータから出る音を取れません: ", 0), 0u);
    EXPECT_TRUE(r.includeSystemAudio());

    // A failure of the computer's sound during a start arrives as an event.
    r.pause();
    r.start();
    f.main->pump();
    EXPECT_EQ(r.state(), State::recording);
    ASSERT_TRUE(r.systemAudioError());
    EXPECT_EQ(r.systemAudioError()->rfind("このコンピュータから出る音を取れません: ", 0), 0u);

    // Switching again clears the text before trying.
    f.tap->failStart = false;
    r.setSystemAudio(false);
    EXPECT_EQ(r.systemAudioError(), std::nullopt);
}

TEST(LocalRecordingTests, ATestInputIsRecordedWithoutPermissionAndItsEndStops) {
    testing::TempDir input;
    testing::writeWav(input / "speech.wav", testing::tone(3, 16000), 16000, 1);
    LocalFixture f;
    f.fakeFiles = false;
    // These come after the fixture, because its own members unset the same variables when it is
    // built.
    ScopedEnv file("QUILLMERE_RECORDER_INPUT", (input / "speech.wav").c_str());
    ScopedEnv speed("QUILLMERE_RECORDER_SPEED", "10");
    f.permission->set(Status::denied);
    f.set(LocalRecording::consentKey, "1");
    f.set(LocalRecording::onKey, "1");
    auto& r = f.launch();
    EXPECT_EQ(r.state(), State::recording);
    // Not even read: a test input needs no microphone, so the denied status set above plays no
    // part.
    EXPECT_EQ(f.permission->reads(), 0);
    EXPECT_FALSE(r.micDenied());

    // The input is played outside this thread, so the test pumps until its end arrives as an
    // event.
    ASSERT_TRUE(f.main->pumpUntil([&] { return r.state() == State::stopped; }));
    EXPECT_EQ(f.chunkSources(), std::vector<std::string>{computer});
    EXPECT_EQ(f.setting(LocalRecording::onKey), "1");  // the end of the input is no pause

    // The input can be played again.
    r.start();
    f.main->pump();
    EXPECT_EQ(r.state(), State::recording);
    ASSERT_TRUE(f.main->pumpUntil([&] { return r.state() == State::stopped; }));
    // Each run through the input closes a chunk of its own, one from the launch and one from the
    // second start.
    EXPECT_EQ(f.chunkCount(), 2);
}

TEST(LocalRecordingTests, QuittingTheApplicationStoresTheOpenChunk) {
    ASSERT_TRUE(QCoreApplication::instance());
    LocalFixture f;
    f.fakeFiles = false;
    f.set(LocalRecording::consentKey, "1");
    f.set(LocalRecording::onKey, "1");
    auto& r = f.launch();
    f.speak(1.5);
    // Queued so that it fires once the event loop is running; quit() called before exec() would
    // have no effect.
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    // Nothing pumps after exec() returns, so the open chunk must have been closed and stored while
    // the application was quitting.
    EXPECT_EQ(f.chunkSources(), std::vector<std::string>{computer});
    // Quitting is not pausing: the switch stays on, and the next launch would record again.
    EXPECT_EQ(f.setting(LocalRecording::onKey), "1");
    EXPECT_FALSE(r.recorder()->isRunning());
}

TEST(LocalRecordingTests, StatesHaveTheirNames) {
    EXPECT_EQ(toRaw(State::recording), "recording");
    EXPECT_EQ(toRaw(State::paused), "paused");
    EXPECT_EQ(toRaw(State::stopped), "stopped");
}

}  // namespace
}  // namespace quillmere
