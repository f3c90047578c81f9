// The run loop: its order of work, the stage dispatch, failures, waking, the process lock and
// the sweep of expired items.

#include <functional>
#include <future>
#include <random>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PipelineFixture.hpp"
#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Import/Importer.hpp"
#include "QuillmerePipeline/Pipeline/ProcessLock.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/ProcessRace.hpp"

namespace fs = std::filesystem;

namespace quillmere::testing {
namespace {

using Trace = std::vector<std::string>;

class RunLoopTests : public PipelineFixture {
protected:
    // The base builds the pipeline first and the settings are saved afterwards, so these tests
    // rely on the loop reading the settings from the store when it runs, not when the pipeline is
    // made.
    void SetUp() override {
        PipelineFixture::SetUp();
        // The placeholder files are no audio to convert.
        changeSettings([](AppSettings& s) { s.keepOriginal = true; });
    }
};

/// The system engine, held inside its first transcription until the test opens the gate.
class GatedTranscriber : public SystemSpeechTranscribing {
public:
    explicit GatedTranscriber(std::shared_ptr<SystemSpeechTranscribing> inner)
        : inner_(std::move(inner)) {}
    // Fulfilled on the loop's thread once the engine has been called. A test waits for it before
    // acting, which makes sure that the loop is in the middle of a transcription and holds the
    // process lock.
    std::promise<void> entered;
    // Fulfilled by the test. The held call does not look at its stop token, so a test must open
    // the gate before it waits for the loop to end.
    std::promise<void> gate;

    std::string resolveLocale(std::string_view identifier) const override {
        return inner_->resolveLocale(identifier);
    }
    bool assetsInstalled(std::string_view identifier) const override {
        return inner_->assetsInstalled(identifier);
    }
    void installAssets(std::string_view identifier, const Progress& progress) override {
        inner_->installAssets(identifier, progress);
    }
    std::vector<SegmentDraft> transcribe(const fs::path& audio, std::string_view locale,
                                         const Progress& progress, std::stop_token stop) override {
        // The exchange gives false just once, so later transcriptions pass straight through.
        // Without it the second recording of a test would set `entered` again, which throws
        // std::future_error.
        if (!held_.exchange(true)) {
            // Announced before the wait. The other way round, the test would wait for `entered`
            // while the engine waits for the gate.
            entered.set_value();
            gate.get_future().wait();
        }
        return inner_->transcribe(audio, locale, progress, stop);
    }

private:
    std::shared_ptr<SystemSpeechTranscribing> inner_;
    std::atomic<bool> held_{false};
};

/// The Whisper engine that runs a test's action when the loop lets its model go, that is once
/// the loop has found no more work.
class HookedWhisper : public FakeWhisperTranscriber {
public:
    std::function<void()> onUnload;
    void unload() override {
        FakeWhisperTranscriber::unload();
        // The hook is emptied before it is called. The action brings new work, after which the
        // loop unloads the model again, and a hook still in place would add recordings without
        // end.
        if (auto action = std::exchange(onUnload, {}))
            action();
    }
};

/// The system engine that works until it is asked to stop.
class EndlessTranscriber : public GatedTranscriber {
public:
    using GatedTranscriber::GatedTranscriber;
    std::vector<SegmentDraft> transcribe(const fs::path&, std::string_view, const Progress&,
                                         std::stop_token stop) override {
        // There is no guard for a second call here, and a promise can be set once, so a test can
        // give this engine a single transcription.
        entered.set_value();
        while (!stop.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A cancelled engine reports its end as an exception like any other error. The loop has to
        // tell this kind apart and not store it as a failure.
        throw EngineError(EngineError::Kind::cancelled, "");
    }
};

// A stop must leave the recording as it was found: same stage, no error, no attempt counted.
// Otherwise quitting during a long transcription would mark it as failed, and later loops would
// pass it over.
TEST_F(RunLoopTests, EndingThePipelineCutsTheEngineShortWithoutAFailure) {
    auto endless = std::make_shared<EndlessTranscriber>(apple);
    pipeline = makePipeline({}, endless);
    const auto ids = addRecording();
    pipeline->kick();
    endless->entered.get_future().wait();
    // Destroying the pipeline has to ask the engine to stop and wait for the loop's thread. The
    // checks below read the store and take the lock straight away, so a loop still running would
    // spoil both.
    pipeline.reset();
    const auto after = recording(ids.recordingID);
    EXPECT_EQ(after.stage, Stage::transcribe);
    EXPECT_EQ(after.error, std::nullopt);
    EXPECT_EQ(after.attempts, 0);
    // The lock went with the loop.
    EXPECT_TRUE(ProcessLock::acquire(library.root() / "pipeline.lock"));
}

// Transcription goes first even when the recording is older. The speakers stage follows for both,
// the later start first, and then one recording runs through extra and store before the other
// begins them.
TEST_F(RunLoopTests, TranscriptionComesFirstAndExtraWorkLast) {
    // With speakers switched off the stage is still started and finished, as the trace shows. The
    // setting changes what happens inside it, not whether it is passed through.
    changeSettings([](AppSettings& s) { s.speakersEnabled = false; });
    const auto older = addRecording([](auto& r) { r.startedAt = Date(1'700'000'000); });
    const auto newer = addRecording([](auto& r) { r.startedAt = Date(1'800'000'000); });
    // Puts the newer recording one stage ahead, so that order by stage and order by date disagree
    // on who goes first.
    store().setStage(newer.recordingID, Stage::speakers);
    apple->files.replies["rec-1.m4a"] = speech();
    const auto a = std::to_string(newer.recordingID), b = std::to_string(older.recordingID);
    // No summarize step appears because the fixture's language model is unavailable.
    EXPECT_EQ(run(), (Trace{"started " + b + " transcribe", "finished " + b + " transcribe",
                            "started " + a + " speakers", "finished " + a + " speakers",
                            "started " + b + " speakers", "finished " + b + " speakers",
                            "started " + a + " extra", "finished " + a + " extra",
                            "started " + a + " store", "finished " + a + " store",
                            "started " + b + " extra", "finished " + b + " extra",
                            "started " + b + " store", "finished " + b + " store", "idle"}));
    EXPECT_EQ(recording(older.recordingID).stage, Stage::done);
    EXPECT_EQ(recording(newer.recordingID).stage, Stage::done);
}

// Speakers leads to summarize when autoSummary is on and the model is available; if either is
// missing it goes directly to extra. A recording already at store goes to done without being sent
// back for a summary, even with both conditions met.
TEST_F(RunLoopTests, DispatchChoosesTheNextStage) {
    struct Case {
        const char* name;
        Stage from;
        bool autoSummary;
        bool modelAvailable;
        std::vector<Stage> ran;
    };
    const Case cases[] = {
        {"summary wanted and possible",
         Stage::speakers,
         true,
         true,
         {Stage::speakers, Stage::summarize, Stage::extra, Stage::store}},
        {"summary switched off",
         Stage::speakers,
         false,
         true,
         {Stage::speakers, Stage::extra, Stage::store}},
        {"language model unavailable",
         Stage::speakers,
         true,
         false,
         {Stage::speakers, Stage::extra, Stage::store}},
        {"summary stage",
         Stage::summarize,
         true,
         true,
         {Stage::summarize, Stage::extra, Stage::store}},
        {"storage stage", Stage::store, true, true, {Stage::store}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        changeSettings([&](AppSettings& s) { s.autoSummary = c.autoSummary; });
        model->setAvailability(c.modelAvailable
                                   ? LanguageModel::Availability::ready()
                                   : LanguageModel::Availability::unavailable(
                                         LanguageModel::UnavailableReason::modelNotReady));
        // One recording per case is enough to keep the traces apart: those of earlier cases are
        // done, and run() drains the events it returns.
        const auto ids = addRecording();
        store().setStage(ids.recordingID, c.from);
        const auto id = std::to_string(ids.recordingID);
        Trace expected;
        for (auto stage : c.ran) {
            expected.push_back("started " + id + " " + std::string(toRaw(stage)));
            expected.push_back("finished " + id + " " + std::string(toRaw(stage)));
        }
        expected.push_back("idle");
        EXPECT_EQ(run(), expected);
        EXPECT_EQ(recording(ids.recordingID).stage, Stage::done);
    }
}

// A stored error takes a recording out of the loop's choice while its stage stays, so it is known
// where to resume. The second run gives a bare idle and the attempt count stays at 1.
TEST_F(RunLoopTests, FailedStageKeepsItsStageAndIsNotTakenAgain) {
    struct Case {
        const char* name;
        Stage stage;
        std::function<void(AppSettings&)> settings;
        std::string message;
    };
    const Case cases[] = {
        {"no engine", Stage::transcribe, [](AppSettings& s) { s.engines = {"dictaphone"}; },
         "使える文字起こしエンジンがありません（設定で1つ以上オンにしてください）（Quillmere "
         "エラー 11）"},
        {"conversion of a file that is no audio", Stage::store,
         [](AppSettings& s) { s.keepOriginal = false; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        changeSettings(c.settings);
        const auto ids = addRecording();
        store().setStage(ids.recordingID, c.stage);
        const auto id = std::to_string(ids.recordingID);
        const auto trace = run();
        // Must stop the test when it fails, since the lines below index the trace.
        ASSERT_EQ(trace.size(), 3u);
        EXPECT_EQ(trace[0], "started " + id + " " + std::string(toRaw(c.stage)));
        // A prefix match. The conversion case has an empty message, so here it checks the id and
        // stage alone, and the comparison with the stored error further down covers the text.
        EXPECT_TRUE(trace[1].starts_with("failed " + id + " " + std::string(toRaw(c.stage)) + ": " +
                                         c.message))
            << trace[1];
        EXPECT_EQ(trace[2], "idle");
        const auto after = recording(ids.recordingID);
        EXPECT_EQ(after.stage, c.stage);
        EXPECT_EQ(after.attempts, 1);
        ASSERT_TRUE(after.error);
        // The event and the row must carry the same text, so that a listener and a later reader of
        // the store see the same reason.
        EXPECT_EQ("failed " + id + " " + std::string(toRaw(c.stage)) + ": " + *after.error,
                  trace[1]);
        EXPECT_EQ(run(), Trace{"idle"});
        EXPECT_EQ(recording(ids.recordingID).attempts, 1);
        // Starts from fresh defaults because the cases change different settings, then restores
        // the fixture's keepOriginal. The next case would otherwise inherit the unknown engine.
        changeSettings([](AppSettings& s) {
            s = AppSettings();
            s.keepOriginal = true;
        });
        store().setStage(ids.recordingID, Stage::done);
    }
}

// With the error refused by the database, the row still looks like waiting work. The loop has to
// remember in memory that it tried this recording, or it would take it again and again.
TEST_F(RunLoopTests, FailureThatCannotBeStoredIsNotRetriedInTheSameLoop) {
    changeSettings([](AppSettings& s) { s.engines = {}; });
    failWrites("no_errors", "BEFORE UPDATE OF error ON recordings WHEN NEW.error IS NOT NULL");
    const auto ids = addRecording();
    const auto id = std::to_string(ids.recordingID);
    const auto trace = run();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0], "started " + id + " transcribe");
    EXPECT_TRUE(trace[1].starts_with("failed " + id + " transcribe: "));
    // The attempt count stays at 0 as well, so the count and the error are stored together or not
    // at all.
    EXPECT_EQ(recording(ids.recordingID).attempts, 0);
    EXPECT_EQ(recording(ids.recordingID).error, std::nullopt);

    // The next loop tries it again, once.
    EXPECT_EQ(run().size(), 3u);
}

// Failures that cannot be stored are counted over the whole loop, and at storeFailureLimit it
// gives up although recordings are left. The five made here must not be fewer than that limit, or
// the count could not reach it.
TEST_F(RunLoopTests, LoopEndsWhenTheStoreKeepsFailing) {
    changeSettings([](AppSettings& s) { s.engines = {}; });
    failWrites("no_errors", "BEFORE UPDATE OF error ON recordings WHEN NEW.error IS NOT NULL");
    for (int i = 0; i < 5; ++i)
        addRecording();
    const auto trace = run();
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const auto& t) { return t.starts_with("started"); }),
              Pipeline::storeFailureLimit);
    EXPECT_EQ(trace.back(), "idle");

    library.db().execute("DROP TRIGGER no_errors");
    // All five are tried now, including those from the first run, because none of their failures
    // reached the store.
    const auto again = run();
    EXPECT_EQ(std::count_if(again.begin(), again.end(),
                            [](const auto& t) { return t.starts_with("failed"); }),
              5);
}

// The risky moment is after the loop has found nothing to do and before it counts as stopped. A
// kick that sees it as still running and starts nothing must be noticed by the loop itself, or the
// late recording would wait for some later kick.
TEST_F(RunLoopTests, WakeUpWhileTheLoopIsFinishingIsNotLost) {
    auto hooked = std::make_shared<HookedWhisper>();
    pipeline = makePipeline(hooked);
    std::optional<Store::InsertedRecording> late;
    hooked->onUnload = [&] {
        late = addRecording();
        pipeline->kick();
    };
    // The library is empty at this point, so the loop goes directly to unloading, where the hook
    // adds the recording and kicks.
    pipeline->runUntilIdle();
    ASSERT_TRUE(late);
    EXPECT_EQ(recording(late->recordingID).stage, Stage::done);
    EXPECT_FALSE(pipeline->isRunning());
    const auto trace = this->trace();
    // The loop goes round again before it reports, so listeners are not told of an idle pipeline
    // while the late recording is still waiting.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "idle"), 1);
}

TEST_F(RunLoopTests, KicksCoalesceIntoOneLoop) {
    auto gated = std::make_shared<GatedTranscriber>(apple);
    pipeline = makePipeline({}, gated);
    const auto first = addRecording();
    pipeline->kick();
    // Without this wait the second recording and the kicks could come before the loop has chosen
    // its first work, and nothing would be coalesced.
    gated->entered.get_future().wait();
    // While the loop waits for the engine: more wake-ups and more work.
    const auto second = addRecording();
    pipeline->kick();
    pipeline->kick();
    // Certain to hold, since the loop's thread is still inside the gated engine.
    EXPECT_TRUE(pipeline->isRunning());
    gated->gate.set_value();
    const auto events = waitForIdle();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, PipelineEvent::Kind::idle);
    // waitForIdle stops at the first idle, so a second loop started by the extra kicks would show
    // its events here. An empty stream for 200 ms is taken as proof that there was none.
    EXPECT_EQ(pipeline->events()->next(std::chrono::milliseconds(200)), std::nullopt);
    EXPECT_EQ(recording(first.recordingID).stage, Stage::done);
    EXPECT_EQ(recording(second.recordingID).stage, Stage::done);
}

// A call made while a kicked loop is at work must not return early or start a loop beside it. It
// polls, asking for pauses of 0.2 s, which the fixture's sleeper records and shortens to about 1
// ms.
TEST_F(RunLoopTests, RunUntilIdleWaitsForARunningLoop) {
    auto gated = std::make_shared<GatedTranscriber>(apple);
    pipeline = makePipeline({}, gated);
    const auto ids = addRecording();
    pipeline->kick();
    gated->entered.get_future().wait();
    auto waiter = std::async(std::launch::async, [&] { pipeline->runUntilIdle(); });
    // A timeout is the wanted result: the waiter is still blocked because the engine is.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gated->gate.set_value();
    waiter.get();
    EXPECT_FALSE(pipeline->isRunning());
    EXPECT_EQ(recording(ids.recordingID).stage, Stage::done);
    // The sleeper writes these two fields under the same mutex, on whichever thread asked for the
    // pause.
    std::lock_guard lock(mutex);
    EXPECT_GT(sleeps, 0);
    EXPECT_EQ(lastSleep, 0.2);
}

TEST_F(RunLoopTests, SecondPipelineOnTheSameLibraryFindsItLockedAndChangesNothing) {
    auto gated = std::make_shared<GatedTranscriber>(apple);
    pipeline = makePipeline({}, gated);
    const auto first = addRecording();
    pipeline->kick();
    gated->entered.get_future().wait();

    // Another copy of the application on the same data root, with its own connection.
    auto otherStore = std::make_shared<Store>(library.paths());
    Pipeline::Services services;
    services.transcriber = apple;
    services.detector = detector;
    services.whisper = whisper;
    services.diarizer = diarizer;
    services.languageModel = model;
    Pipeline other(otherStore, services);
    const auto second = addRecording();
    const auto chunk = store().insertChunk(std::nullopt, "書斎", TestLibrary::fixedNow, 1, 60,
                                           std::nullopt, "chunks/c1.m4a");
    other.runUntilIdle();
    // A refused lock looks to a listener like a loop without work: one idle and no failure.
    EXPECT_EQ(other.events()->drain(), std::vector<PipelineEvent>{PipelineEvent::idle()});
    EXPECT_EQ(recording(second.recordingID).stage, Stage::transcribe);
    EXPECT_EQ(store().chunks({chunk.value()}).at(0).stage, Chunk::Stage::detect);
    // The gated call has not reached the inner engine yet, so an entry here would have to come
    // from the other pipeline.
    EXPECT_EQ(apple->files.calls, std::vector<std::string>{});
    EXPECT_TRUE(detector->files.calls.empty());

    // Nobody kicks again for the second recording. The loop that holds the lock looks for work
    // after each recording and finds it.
    gated->gate.set_value();
    waitForIdle();
    EXPECT_EQ(recording(first.recordingID).stage, Stage::done);
    EXPECT_EQ(recording(second.recordingID).stage, Stage::done);
}

// Uses the constructor without services, so the real engines, clock and file removal are put
// together. With an empty library the loop still takes the lock, leaves its file behind and
// reports idle.
TEST_F(RunLoopTests, RealServicesRunALibraryWithNothingToDo) {
    Pipeline real(library.shared());
    EXPECT_FALSE(real.isRunning());
    real.runUntilIdle();
    EXPECT_EQ(real.events()->drain(), std::vector<PipelineEvent>{PipelineEvent::idle()});
    EXPECT_TRUE(fs::exists(library.root() / "pipeline.lock"));
    EXPECT_TRUE(real.usableEngines(store().loadSettings()) == std::vector<std::string>{"apple"});
}

// The loop does not wait for the lock to come free. The recording stays untouched until a loop is
// started after the release, so work met by a held lock is put off, not lost.
TEST_F(RunLoopTests, LockHeldElsewhereGivesIdleAtOnce) {
    const auto ids = addRecording();
    auto held = ProcessLock::acquire(library.root() / "pipeline.lock");
    ASSERT_TRUE(held);
    EXPECT_EQ(run(), Trace{"idle"});
    EXPECT_FALSE(pipeline->isRunning());
    EXPECT_EQ(recording(ids.recordingID).stage, Stage::transcribe);
    held.reset();
    EXPECT_EQ(quillmere::testing::lastItem(run()), "idle");
    EXPECT_EQ(recording(ids.recordingID).stage, Stage::done);
}

// Age is taken from the injected clock, which stands at fixedNow: 31 days ago is past the limit of
// 30 and 29 is not. Both recordings are done beforehand, so just the sweep can change them.
TEST_F(RunLoopTests, TrashOlderThan30DaysIsPurgedWithItsAudio) {
    struct Case {
        double daysAgo;
        bool purged;
    };
    const Case cases[] = {{31, true}, {29, false}};
    std::vector<std::pair<Store::InsertedRecording, std::string>> made;
    for (const auto& c : cases) {
        const auto ids = addRecording();
        store().setStage(ids.recordingID, Stage::done);
        store().trash(ids.conversationID, TestLibrary::fixedNow.adding(-c.daysAgo * 86400));
        // The path is noted now, since a purged row can no longer tell where its file was.
        made.push_back({ids, *recording(ids.recordingID).audioPath});
    }
    run();
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(cases[i].daysAgo);
        EXPECT_EQ(store().conversation(made[i].first.conversationID).has_value(), !cases[i].purged);
        EXPECT_EQ(fs::exists(audio(made[i].second)), !cases[i].purged);
    }
}

// The row gives up its path and gets a deletion time when the file is gone, whether removed now or
// missing before. If removal fails the path must stay, because a file that no row names could not
// be found by a later sweep.
TEST_F(RunLoopTests, ExpiredAudioIsDeletedOnlyWhenItReallyWent) {
    struct Case {
        const char* name;
        bool fileThere;
        bool removable;
        bool expired;
        bool markedDeleted;
    };
    const Case cases[] = {
        {"expired file", true, true, true, true},
        {"file already gone", false, true, true, true},
        {"file that cannot be removed", true, false, true, false},
        {"not yet expired", true, true, false, false},
    };
    std::vector<std::pair<std::int64_t, std::string>> made;
    for (const auto& c : cases) {
        const auto ids = addRecording([&](auto& r) {
            r.retention = Retention::expire;
            // One second past the clock counts as expired; a day ahead does not.
            r.expiresAt = TestLibrary::fixedNow.adding(c.expired ? -1 : 86400);
        });
        store().setStage(ids.recordingID, Stage::done);
        const auto path = *recording(ids.recordingID).audioPath;
        if (!c.fileThere)
            fs::remove(audio(path));
        if (!c.removable)
            undeletable.insert(fs::path(path).filename().string());
        made.push_back({ids.recordingID, path});
    }
    run();
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto after = recording(made[i].first);
        EXPECT_EQ(after.audioPath.has_value(), !cases[i].markedDeleted);
        EXPECT_EQ(after.audioDeletedAt.has_value(), cases[i].markedDeleted);
        // Left out for the file that was missing from the start, which has nothing on disk to
        // compare.
        if (cases[i].fileThere) {
            EXPECT_EQ(fs::exists(audio(made[i].second)), !cases[i].markedDeleted);
        }
    }
    // Once the file can go, the next sweep deletes it.
    undeletable.clear();
    // The third case kept both its path and its expiry, so another sweep finds it without any
    // further change to the row.
    run();
    EXPECT_FALSE(recording(quillmere::testing::item(made, 2).first).audioPath);
    EXPECT_FALSE(fs::exists(audio(quillmere::testing::item(made, 2).second)));
}

}  // namespace
}  // namespace quillmere::testing

namespace quillmere::testing {
namespace {

// An import copies audio and writes a row, and a kill can fall between the two. Whatever point is
// hit, the next start must leave no audio file that neither recordings nor chunks name. The
// reverse, a finished import that survives, is not checked here.
TEST_F(RunLoopTests, ImportsKilledAtAnyPointLeaveNoAudioWithoutARowAfterTheNextStart) {
    TempDir inputs;
    constexpr int trials = 24;
    // A fixed seed gives the same series of delays in each run, from 0 up to 29,999 microseconds,
    // so the kills are spread over the import.
    std::mt19937 random(4711);
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(trial);
        // A file of its own content each time, long enough that its copy takes a while.
        const fs::path input = inputs / ("talk-" + std::to_string(trial) + ".wav");
        // The pitch rises by 10 Hz with each trial, 200 Hz for the first and 430 Hz for the last,
        // so that no input repeats an earlier one and gets refused as a duplicate.
        writeWav(input, tone(30, 16000, 200.0 + 10.0 * trial), 16000, 1);
        ASSERT_TRUE(quillmere::testing::killMidway(
            [&](const std::function<void()>& ready) {
                auto store = std::make_shared<Store>(library.paths());
                Importer importer(store);
                // Called once the store is open, so that the kill is aimed at the import and not
                // at the opening of the database.
                ready();
                importer.importFile(input, "テスト", SourceKind::file, AppSettings());
            },
            std::chrono::microseconds(random() % 30'000)));
    }

    // The next start of the library.
    pipeline = makePipeline();
    // Run on a newly made pipeline: the one from SetUp is older than the killed copies, and the
    // sweep leaves alone what was written after its pipeline was made.
    run();
    std::set<std::string> named;
    // Both tables own audio files. Reading recordings alone would report the files of chunks as
    // leftovers.
    for (const auto& row : library.db().query("SELECT audio_path FROM recordings UNION "
                                              "SELECT audio_path FROM chunks"))
        if (auto path = row.string("audio_path"))
            named.insert(*path);
    const fs::path audio = library.paths().audio();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(audio, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) {
            // Rows store paths relative to the audio folder with forward slashes, so the file's
            // path is brought to the same form before the lookup.
            EXPECT_TRUE(named.contains(it->path().lexically_relative(audio).generic_string()))
                << it->path();
        }
}

// A file is cleared when three things hold together: no row names it, its name has the form the
// library gives, and it is older than the pipeline. Each file that must stay breaks at least one
// of them.
TEST_F(RunLoopTests, TheFirstLoopClearsAudioThatAKilledImportOrAssemblyLeftWithoutARow) {
    const std::string day = "2026/12/14/";
    // Named as the library names its files: a kill during an import's or an assembly's copy
    // (whole or still empty), and one between a received chunk's move and its row.
    const std::vector<std::string> leftovers{
        day + "0b3d6a52-61c4-4f1e-9a53-5a0f2d8c1e77.m4a",
        day + "1c2e7b63-72d5-4a2f-8b64-6b1f3e9d2f88.wav",
        "chunks/" + day + "2d3f8c74-83e6-4b3a-9c75-7c2a4fae3a99.m4a",
    };
    writeAudio(leftovers.at(0));
    // Empty, like a copy killed before its first byte. Size must not decide whether a leftover is
    // cleared.
    writeAudio(leftovers.at(1), "");
    writeAudio(leftovers.at(2));
    // What rows name, and what the library did not make, stay.
    const std::string recorded = day + "3e4a9d85-94f7-4c4b-8d86-8d3b5abf4baa.m4a";
    // addRecording also writes the file. The recording is processed in the run below, and the
    // fixture's keepOriginal leaves its audio unconverted at this path.
    addRecording([&](Store::NewRecording& r) { r.audioPath = recorded; });
    const std::string chunk = "chunks/" + day + "4f5bae96-a508-4d5c-9e97-9e4c6bca5cbb.m4a";
    writeAudio(chunk);
    ASSERT_TRUE(
        store().insertChunk(std::nullopt, "書斎", TestLibrary::fixedNow, 1, 120, 0.5, chunk));
    // A chunk given up on keeps its file and is not taken again.
    store().db.execute("UPDATE chunks SET stage = 'used', error = '会話につなげません'");
    // Old and without a row, but not named in the library's way, so the name alone protects it.
    const std::string foreign = day + "notes.m4a";
    writeAudio(foreign);
    // These files were all written after SetUp made the pipeline. Setting them back an hour makes
    // them look left over from an earlier start; without it the leftovers would be kept as
    // possibly still being written.
    const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& path :
         {leftovers.at(0), leftovers.at(1), leftovers.at(2), recorded, chunk, foreign})
        fs::last_write_time(audio(path), earlier);
    // Written after the pipeline was made: an import of this very process may be writing it.
    const std::string current = day + "5a6cbfa7-b619-4e6d-8fa8-af5d7cdb6dcc.m4a";
    // Its name and missing row match those of a leftover. Its fresh time is all that saves it,
    // which is why it is written after the loop that sets the others back.
    writeAudio(current);

    run();
    for (const auto& path : leftovers)
        EXPECT_FALSE(fs::exists(audio(path))) << path;
    for (const auto& path : {recorded, chunk, foreign, current})
        EXPECT_TRUE(fs::exists(audio(path))) << path;
}

}  // namespace
}  // namespace quillmere::testing
