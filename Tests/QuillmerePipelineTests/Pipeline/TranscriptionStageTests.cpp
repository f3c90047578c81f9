// The transcription stages: the choice of engines, engine runs with their progress, always-on
// recordings without speech, re-transcription and engine backfills.

#include "PipelineFixture.hpp"
#include "QuillmereCapture/Audio/FFmpegError.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"
#include "QuillmerePipeline/Pipeline/ProcessLock.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace fs = std::filesystem;

namespace quillmere::testing {
namespace {

using Trace = std::vector<std::string>;

// Drives whole pipeline runs with fake engines and compares the events, the stored transcripts and
// the recordings' stages. A test sets the engines in the settings, adds a recording, gives each
// fake a reply or failure under the audio's file name, and then runs the loop until it is idle.
// Whisper counts as installed once a file lies where its model belongs, so tests switch it on by
// writing a placeholder. Some tests take the library's lock themselves or replace the fixture's
// pipeline to reach states a normal run passes too quickly.
const std::string turbo = "large-v3-v20240930_turbo";
const std::string compact = "large-v3-v20240930_626MB";

// Keeps the original audio, because the fixture's files are placeholders that could not be
// converted, and switches speakers off so that transcription is what the tests see. The speakers
// stage still starts and finishes in the event trace.
class TranscriptionStageTests : public PipelineFixture {
protected:
    void SetUp() override {
        PipelineFixture::SetUp();
        changeSettings([](AppSettings& s) {
            s.keepOriginal = true;
            s.speakersEnabled = false;
        });
    }

    /// Puts a file where the variant's model belongs, which is all that "installed" asks.
    void install(const std::string& variant) {
        // The variant must be one that WhisperModel knows: the result of find is dereferenced
        // without a check.
        const auto model = *WhisperModel::find(variant);
        const auto folder = ModelStore::whisperFolder(library.paths(), variant);
        fs::create_directories(folder);
        std::ofstream(folder / model.fileName) << "model";
    }

    std::vector<Transcript> transcripts(std::int64_t conversationID) {
        return store().transcripts(conversationID);
    }
};

TEST_F(TranscriptionStageTests, UsableEnginesFollowTheSettingAndTheInstalledModels) {
    struct Case {
        const char* name;
        std::vector<std::string> engines;
        std::string chosenVariant;
        std::vector<std::string> installed;
        std::vector<std::string> usable;
        std::optional<std::string> variant;
    };
    // Engines keep the order and repetitions of the setting, while unknown names and Whisper
    // without a model drop out: {"whisper", "apple"} with nothing installed gives {"apple"}. Names
    // are matched exactly, so "Apple" is dropped. The variant is worked out apart from the
    // engines: with compact chosen and just turbo installed it is turbo, and it stays turbo even
    // when no engine is switched on.
    const Case cases[] = {
        {"no Whisper model", {"whisper", "apple"}, "", {}, {"apple"}, std::nullopt},
        {"a model installed", {"apple", "whisper"}, "", {compact}, {"apple", "whisper"}, compact},
        {"the chosen variant", {"whisper"}, compact, {turbo, compact}, {"whisper"}, compact},
        {"chosen variant missing", {"whisper"}, compact, {turbo}, {"whisper"}, turbo},
        {"unknown chosen variant", {"whisper"}, "tiny", {turbo}, {"whisper"}, turbo},
        {"repetition kept", {"apple", "apple"}, "", {}, {"apple", "apple"}, std::nullopt},
        {"nothing switched on", {}, "", {turbo}, {}, turbo},
        {"other names", {"dictaphone", "Apple"}, "", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installing only adds files, so a model from the case before would otherwise count in
        // this one.
        fs::remove_all(ModelStore::base(library.paths()));
        for (const auto& v : c.installed)
            install(v);
        AppSettings settings;
        settings.engines = c.engines;
        settings.whisperVariant = c.chosenVariant;
        EXPECT_EQ(pipeline->usableEngines(settings), c.usable);
        EXPECT_EQ(pipeline->whisperVariant(settings), c.variant);
    }
}

TEST_F(TranscriptionStageTests, FirstEngineRunsAtOnceAndTheOthersInTheExtraStage) {
    install(turbo);
    changeSettings([](AppSettings& s) {
        s.engines = {"apple", "whisper"};
        s.locale = "en-US";
    });
    const auto ids = addRecording();
    apple->files.replies["rec-1.m4a"] = speech("hello");
    // The step from 0.2 to 0.205 is too small to be told: the trace below goes from 0.2 straight
    // to 0.5.
    apple->progressToReport = {0.2, 0.205, 0.5};
    whisper->files.replies["rec-1.m4a"] = speech("hullo");
    const auto id = std::to_string(ids.recordingID);
    // The first engine's work is reported under transcribe and the second's under extra, after the
    // speakers stage. The whole trace is compared, so an additional, missing or reordered event
    // fails the test.
    EXPECT_EQ(run(), (Trace{"started " + id + " transcribe", "progress " + id + " transcribe 0.2",
                            "progress " + id + " transcribe 0.5", "finished " + id + " transcribe",
                            "started " + id + " speakers", "finished " + id + " speakers",
                            "started " + id + " extra", "progress " + id + " extra 0.5",
                            "progress " + id + " extra 1", "finished " + id + " extra",
                            "started " + id + " store", "finished " + id + " store", "idle"}));
    const auto stored = transcripts(ids.conversationID);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].engine, "apple");
    EXPECT_EQ(stored[0].model, "SpeechTranscriber");
    EXPECT_EQ(stored[0].locale, "en-US");
    EXPECT_EQ(stored[1].engine, "whisper");
    EXPECT_EQ(stored[1].model, turbo);
    EXPECT_EQ(store().segments(ids.conversationID, "whisper").at(0).text, "hullo");
    EXPECT_EQ(whisper->calls,
              (std::vector<FakeWhisperTranscriber::Call>{{"rec-1.m4a", "en-US", turbo}}));
    // The model is let go when the loop ends.
    EXPECT_EQ(whisper->loadedVariant, std::nullopt);
}

// Without a model Whisper drops out although it is listed first, so the system engine moves up to
// be the first engine. The recording is done with a single transcript rather than failing.
TEST_F(TranscriptionStageTests, WhisperFirstWithoutAModelRunsTheSystemEngineOnly) {
    changeSettings([](AppSettings& s) { s.engines = {"whisper", "apple"}; });
    const auto ids = addRecording();
    apple->files.replies["rec-1.m4a"] = speech();
    run();
    EXPECT_EQ(recording(ids.recordingID).stage, Stage::done);
    ASSERT_EQ(transcripts(ids.conversationID).size(), 1u);
    EXPECT_EQ(transcripts(ids.conversationID).at(0).engine, "apple");
    EXPECT_TRUE(whisper->calls.empty());
}

TEST_F(TranscriptionStageTests, AlwaysOnRecordingWithoutSpeechIsDeletedOthersGoOn) {
    struct Case {
        const char* name;
        std::string originalName;
        std::vector<SegmentDraft> heard;
        bool deleted;
    };
    // Deletion needs both an always-on name and nothing heard. A segment of two spaces counts as
    // nothing heard, while a silent "memo.m4a" is kept and goes on to the end.
    const Case cases[] = {
        {"always-on, silent", "常時録音_20261214_090000.m4a", {}, true},
        {"always-on, blank lines only", "常時録音_20261214_100000.m4a", {{0, 1, "  "}}, true},
        {"always-on with speech", "常時録音_20261214_110000.m4a", speech(), false},
        {"imported file, silent", "memo.m4a", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ids = addRecording([&](auto& r) { r.originalName = c.originalName; });
        // The cases share one library, so the audio's file name changes from case to case and the
        // reply has to be filed under the current one.
        const auto path = *recording(ids.recordingID).audioPath;
        apple->files.replies[fs::path(path).filename().string()] = c.heard;
        const auto trace = run();
        const auto id = std::to_string(ids.recordingID);
        // Earlier cases are either done or deleted and add no events, so index 1 belongs to this
        // recording. Deleting also ends in "finished", not "failed".
        EXPECT_EQ(trace.at(1), "finished " + id + " transcribe");
        EXPECT_EQ(store().conversation(ids.conversationID).has_value(), !c.deleted);
        EXPECT_EQ(store().recording(ids.recordingID).has_value(), !c.deleted);
        EXPECT_EQ(fs::exists(audio(path)), !c.deleted);
        if (c.deleted) {
            EXPECT_EQ(trace, (Trace{"started " + id + " transcribe",
                                    "finished " + id + " transcribe", "idle"}));
        } else {
            EXPECT_EQ(recording(ids.recordingID).stage, Stage::done);
        }
    }
}

// An always-on recording may be deleted for silence only if an engine has listened to it. Here
// Whisper is chosen first and then finds no model, so nothing was heard or stored. The recording
// has to fail and keep its conversation and audio, although its name alone would make it a
// candidate for deletion.
TEST_F(TranscriptionStageTests, RunThatStoredNothingFailsInsteadOfDeleting) {
    // The model is there when the engines are chosen and gone when Whisper is to run.
    int asked = 0;
    auto services = Pipeline::Services{};
    services.transcriber = apple;
    services.whisper = whisper;
    services.diarizer = diarizer;
    services.languageModel = model;
    services.skipLine = [](const std::string&) {};
    services.whisperVariant = [&](const AppSettings&) -> std::optional<std::string> {
        // The first question is answered with turbo, which gets Whisper chosen, and later ones
        // with no variant, as if the model had been removed in between.
        if (++asked == 1)
            return turbo;
        return std::nullopt;
    };
    // This replaces the fixture's pipeline but shares its fakes and its library, so addRecording,
    // run and the checks on the engine calls go on working.
    pipeline = std::make_unique<Pipeline>(library.shared(), services);
    changeSettings([](AppSettings& s) { s.engines = {"whisper", "apple"}; });
    const auto ids = addRecording([](auto& r) { r.originalName = "常時録音_20261214_090000.m4a"; });
    const auto trace = run();
    const auto id = std::to_string(ids.recordingID);
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[1], "failed " + id +
                            " transcribe: 使える文字起こしエンジンがありません（設定で1つ以上オン"
                            "にしてください）（Quillmere エラー 11）");
    EXPECT_TRUE(store().conversation(ids.conversationID));
    EXPECT_TRUE(fs::exists(audio(*recording(ids.recordingID).audioPath)));
    EXPECT_TRUE(whisper->calls.empty());
}

TEST_F(TranscriptionStageTests, RecordingWithoutAudioFailsWithNoAudio) {
    const auto ids = addRecording();
    // The recording stays in the store and just its audio is marked as gone, so the stage has to
    // notice this itself.
    store().markAudioDeleted(ids.recordingID);
    const auto trace = run();
    // Three events mean a single attempt: the failure stands in the middle and no later stage
    // starts within this run.
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[1], "failed " + std::to_string(ids.recordingID) +
                            " transcribe: 音声がありません（Quillmere エラー 10）");
}

TEST_F(TranscriptionStageTests, AnAudioLibraryFailureIsToldInOurWordsAndItsLineIsLogged) {
    changeSettings([](AppSettings& s) { s.engines = {"apple"}; });
    const auto ids = addRecording();
    const std::string file = fs::path(*recording(ids.recordingID).audioPath).filename().string();
    const FFmpegError failure("avformat_open_input", AVERROR_INVALIDDATA);
    // The exception pointer holds a copy of the failure, so the local object remains usable for
    // the expected texts below.
    apple->files.failures[file] = std::make_exception_ptr(failure);
    const auto trace = run();
    const auto id = std::to_string(ids.recordingID);
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[1], "failed " + id + " transcribe: 壊れているか、音声のファイルではありません");
    // The detail shows the stored failure: our words, never the library's.
    EXPECT_EQ(recording(ids.recordingID).error, failure.description());
    // The log gets the technical line, with the recording's number in front. The check after it
    // makes sure that this line carries FFmpeg's numeric code in parentheses, which the user's
    // text leaves out.
    EXPECT_EQ(lines(), std::vector<std::string>{"録音 " + id + ": " + failure.detail()});
    EXPECT_NE(failure.detail().find("(" + std::to_string(AVERROR_INVALIDDATA) + ")"),
              std::string::npos);
}

TEST_F(TranscriptionStageTests, RetranscribeKeepsTheSystemTranscriptUntilReplaced) {
    install(turbo);
    changeSettings([](AppSettings& s) { s.engines = {"apple", "whisper"}; });
    const auto ids = addRecording();
    apple->files.replies["rec-1.m4a"] = speech("一回目");
    whisper->files.replies["rec-1.m4a"] = speech("ウィスパー");
    run();
    ASSERT_EQ(transcripts(ids.conversationID).size(), 2u);

    // While the loop that retranscribe starts waits, the old system transcript is still there.
    apple->files.replies["rec-1.m4a"] = speech("二回目");
    // The count is taken before the second round, because the calls of the first run stay in the
    // fake's list.
    const auto before = whisper->calls.size();
    pipeline->retranscribe(ids.conversationID);
    waitForIdle();
    EXPECT_EQ(recording(ids.recordingID).stage, Stage::done);
    EXPECT_EQ(store().segments(ids.conversationID, "apple").at(0).text, "二回目");
    // Still two transcripts: the new system text took the place of the old one instead of being
    // added beside it. Whisper's was made afresh, which the one additional call shows.
    EXPECT_EQ(transcripts(ids.conversationID).size(), 2u);
    EXPECT_EQ(whisper->calls.size(), before + 1);

    // A conversation without a recording changes nothing.
    EXPECT_NO_THROW(pipeline->retranscribe(987654));
}

TEST_F(TranscriptionStageTests, RetranscribeDeletesEveryOtherEngine) {
    const auto ids = addRecording();
    store().saveTranscript(ids.conversationID, "apple", "SpeechTranscriber", "ja-JP", speech(), 1,
                           [](const std::string& t) { return t; });
    store().saveTranscript(ids.conversationID, "whisper", turbo, "ja-JP", speech(), 1,
                           [](const std::string& t) { return t; });
    // With the recording marked as done, the transcribe stage seen below can only come from
    // retranscribe.
    store().setStage(ids.recordingID, Stage::done);
    // Keep the loop it starts from getting far.
    auto held = ProcessLock::acquire(library.root() / "pipeline.lock");
    pipeline->retranscribe(ids.conversationID);
    // There is no wait before this read. With the lock held here the loop cannot do the work, so
    // the deletion and the new stage must come from retranscribe itself, before it returns.
    const auto after = transcripts(ids.conversationID);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].engine, "apple");
    EXPECT_EQ(recording(ids.recordingID).stage, Stage::transcribe);
    // A loop that finds the lock taken still reports idle, so a listener is not left waiting. The
    // limit of 20 seconds keeps a missing event from hanging the test.
    EXPECT_EQ(pipeline->events()->next(std::chrono::seconds(20)), PipelineEvent::idle());
}

TEST_F(TranscriptionStageTests, BackfillCountsAndWakesEvenForNothing) {
    const auto ids = addRecording();
    apple->files.replies["rec-1.m4a"] = speech();
    run();
    // The system transcript already exists, so there is nothing to add and the count is 0. The
    // loop is woken all the same, and next shows that idle is the very first event to arrive.
    EXPECT_EQ(pipeline->backfill("apple"), 0);
    EXPECT_EQ(pipeline->events()->next(std::chrono::seconds(20)), PipelineEvent::idle());

    install(turbo);
    whisper->files.replies["rec-1.m4a"] = speech("追加");
    changeSettings([](AppSettings& s) { s.engines = {"apple", "whisper"}; });
    // The recording was done without Whisper, so it counts as one to catch up on. It goes through
    // the loop again and ends as done, with the added transcript.
    EXPECT_EQ(pipeline->backfill("whisper"), 1);
    waitForIdle();
    EXPECT_EQ(store().segments(ids.conversationID, "whisper").at(0).text, "追加");
    EXPECT_EQ(recording(ids.recordingID).stage, Stage::done);
}

TEST_F(TranscriptionStageTests, AFurtherEngineThatCannotRunLeavesFinishedConversationsFinished) {
    // Two conversations transcribed by Whisper; the system engine, asked for them later, lacks
    // its language data.
    install(turbo);
    // Whisper alone is switched on at first, so both conversations finish without a system
    // transcript and the later backfill finds two to do.
    changeSettings([](AppSettings& s) {
        s.engines = {"whisper"};
        s.locale = "ja-JP";
    });
    const auto first = addRecording();
    whisper->files.replies["rec-1.m4a"] = speech("一件目");
    run();
    const auto second = addRecording();
    whisper->files.replies["rec-2.m4a"] = speech("二件目");
    run();
    ASSERT_EQ(recording(first.recordingID).stage, Stage::done);
    ASSERT_EQ(recording(second.recordingID).stage, Stage::done);

    apple->languageData = false;
    changeSettings([](AppSettings& s) { s.engines = {"whisper", "apple"}; });
    // The count tells how many conversations lack the engine, not how many will succeed: it is 2
    // here although neither can be transcribed.
    EXPECT_EQ(pipeline->backfill("apple"), 2);
    int told = 0;
    for (const auto& event : waitForIdle())
        if (event.kind == PipelineEvent::Kind::skipped &&
            event.message.find("では起こせませんでした") != std::string::npos)
            ++told;
    EXPECT_EQ(told, 2);  // the user hears why, once for each
    for (const auto& ids : {first, second}) {
        SCOPED_TRACE(ids.recordingID);
        const auto after = recording(ids.recordingID);
        // An additional engine that cannot run is reported as skipped, not as a failure. The
        // recording returns to done without a stored error, and Whisper's transcript remains.
        EXPECT_EQ(after.stage, Stage::done);
        EXPECT_EQ(after.error, std::nullopt);
        const auto kept = transcripts(ids.conversationID);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].engine, "whisper");
    }
    EXPECT_EQ(store().failedRecordingCount(), 0);
    // Nothing was done by the engine, so the two are still the ones it has not transcribed.
    EXPECT_EQ(store().countMissing("apple"), 2);
}

}  // namespace
}  // namespace quillmere::testing
