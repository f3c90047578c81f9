// Speech detection in chunks and their assembly into always-on recordings.

#include <cerrno>
#include <system_error>

#include "PipelineFixture.hpp"
#include "QuillmereCore/Records/TimeRange.hpp"
#include "QuillmerePipeline/Audio/AudioStitcher.hpp"
#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Import/Importer.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/WaitUntil.hpp"

namespace fs = std::filesystem;

namespace quillmere::testing {
namespace {

class ChunkAssemblyTests : public PipelineFixture {
protected:
    /// Chunks start this long before the pipeline's clock, so that every span is finished.
    static constexpr double past = 5000;

    Date at(double offset) const { return TestLibrary::fixedNow.adding(-past + offset); }

    /// A chunk of `source` starting `offset` seconds after `at(0)`, 120 s long, whose file holds
    /// 25 seconds of a tone of its own (or, with `audio` false, bytes that are no audio), so that
    /// no two spans stitch to the same content; stored as detected with `speech` unless
    /// `detected` is false.
    std::int64_t addChunk(const std::string& source, std::int64_t seq, double offset,
                          std::vector<TimeRange> speech, bool audio = true, bool detected = true) {
        const std::string path = "chunks/" + source + "-" + std::to_string(seq) + ".wav";
        fs::create_directories(this->audio(path).parent_path());
        if (audio)
            writeWav(this->audio(path),
                     tone(25.0, 16000, 200.0 + 50.0 * static_cast<double>(seq) + offset / 10),
                     16000, 1);
        else
            writeAudio(path, "no audio at all");
        const auto id = *store().insertChunk(std::nullopt, source, at(offset), seq, 120, 0.5, path);
        if (detected)
            store().setChunkSpeech(id, speech);
        return id;
    }

    Chunk chunk(std::int64_t id) { return store().chunks({id}).at(0); }

    std::vector<Recording> alwaysOnRecordings() {
        std::vector<Recording> found;
        for (const auto& row : library.db().query("SELECT * FROM recordings WHERE original_name "
                                                  "LIKE '常時録音_%' ORDER BY started_at"))
            found.push_back(Recording::fromRow(row));
        return found;
    }
};

TEST_F(ChunkAssemblyTests, DetectionStoresTheDetectorsSpeechInAnyLocale) {
    // The speech engine cannot hear these locales here (no language data, or none at all):
    // detection must not depend on it.
    apple->languageData = false;
    struct Case {
        const char* locale;
        std::vector<TimeRange> heard;
    };
    const Case cases[] = {
        {"ja-JP", {{1, 2.5}, {4, 6}}},
        {"en-GB", {{0, 119.5}}},
        {"fr-FR", {{3, 3.2}}},
        {"ja-JP", {}},
    };
    std::int64_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        changeSettings([&](AppSettings& s) { s.locale = c.locale; });
        // Starting now, so that no plan finishes it yet.
        const std::string path = "chunks/d" + std::to_string(++seq) + ".m4a";
        writeAudio(path);
        const auto id = *store().insertChunk(
            std::nullopt, "書斎", TestLibrary::fixedNow.adding(seq * 120), seq, 120, 0.5, path);
        detector->files.replies[fs::path(path).filename().string()] = c.heard;
        run();
        const auto after = chunk(id);
        EXPECT_EQ(after.stage, Chunk::Stage::ready);
        EXPECT_EQ(after.speech, c.heard);
        EXPECT_EQ(after.attempts, 0);
        EXPECT_FALSE(after.error);
    }
    EXPECT_EQ(detector->files.calls.size(), 4u);
    EXPECT_TRUE(apple->files.calls.empty());
}

TEST_F(ChunkAssemblyTests, ChunkWithoutAudioIsReadyWithoutAskingTheEngine) {
    const auto id = *store().insertChunk(std::nullopt, "書斎", TestLibrary::fixedNow, 1, 120, 0.5,
                                         "chunks/gone.m4a");
    library.db().execute("UPDATE chunks SET audio_path = NULL WHERE id = ?", {id});
    run();
    EXPECT_EQ(chunk(id).stage, Chunk::Stage::ready);
    EXPECT_TRUE(chunk(id).speech.empty());
    EXPECT_TRUE(detector->files.calls.empty());
}

TEST_F(ChunkAssemblyTests, AReceivedChunkWhoseAudioIsNotYetInPlaceSpendsNoAttempt) {
    // The receiver's row is in and its audio still on the way, as between the two steps.
    const std::string path = "chunks/2026/12/14/received.m4a";
    const auto id = *store().insertChunk(std::string("device-1"), "居間", TestLibrary::fixedNow, 1,
                                         120, 0.5, path);
    detector->files.failures["received.m4a"] =
        std::make_exception_ptr(EngineError(EngineError::Kind::audio, "received.m4a"));
    run();
    EXPECT_TRUE(detector->files.calls.empty());
    EXPECT_EQ(chunk(id).attempts, 0);
    EXPECT_EQ(chunk(id).error, std::nullopt);

    // Once its pause is over it is detected; a file still missing then is a failure that counts.
    clockSeconds = clockSeconds + Pipeline::chunkRetryPause(1);
    run();
    EXPECT_EQ(detector->files.calls.size(), 1u);
    EXPECT_EQ(chunk(id).attempts, 1);

    // A chunk of this computer has no receiver to wait for.
    const auto local = *store().insertChunk(std::nullopt, "書斎", TestLibrary::fixedNow, 1, 120,
                                            0.5, "chunks/2026/12/14/local.m4a");
    detector->files.failures["local.m4a"] =
        std::make_exception_ptr(EngineError(EngineError::Kind::audio, "local.m4a"));
    run();
    EXPECT_EQ(chunk(local).attempts, 1);
}

TEST_F(ChunkAssemblyTests, AReceivedChunkWhoseAudioArrivesDuringItsPauseIsDetected) {
    const std::string path = "chunks/2026/12/14/received.m4a";
    const auto id = *store().insertChunk(std::string("device-1"), "居間", TestLibrary::fixedNow, 1,
                                         120, 0.5, path);
    run();
    EXPECT_EQ(chunk(id).stage, Chunk::Stage::detect);
    writeAudio(path);
    clockSeconds = clockSeconds + Pipeline::chunkRetryPause(1);
    run();
    EXPECT_EQ(chunk(id).attempts, 0);
    EXPECT_NE(chunk(id).stage, Chunk::Stage::detect);
}

TEST_F(ChunkAssemblyTests, DetectionThatKeepsFailingIsGivenUpWithItsAudioAfterGrowingPauses) {
    writeAudio("chunks/bad.m4a");
    const auto id = *store().insertChunk(std::nullopt, "書斎", TestLibrary::fixedNow, 1, 120, 0.5,
                                         "chunks/bad.m4a");
    const EngineError failure(EngineError::Kind::audio, "bad.m4a");
    detector->files.failures["bad.m4a"] = std::make_exception_ptr(failure);
    run();
    // One try a pass, not all of them at once.
    EXPECT_EQ(detector->files.calls.size(), 1u);
    EXPECT_EQ(chunk(id).stage, Chunk::Stage::detect);
    EXPECT_EQ(chunk(id).attempts, 1);

    for (std::int64_t failures = 1; failures < Pipeline::chunkAttempts; ++failures) {
        SCOPED_TRACE(failures);
        const double pause = Pipeline::chunkRetryPause(failures);
        // Minutes, and longer after every failure.
        EXPECT_GE(pause, 60.0 * static_cast<double>(failures));
        clockSeconds = clockSeconds + pause - 1;
        run();
        EXPECT_EQ(detector->files.calls.size(), static_cast<std::size_t>(failures));
        clockSeconds = clockSeconds + 1;
        run();
        EXPECT_EQ(detector->files.calls.size(), static_cast<std::size_t>(failures + 1));
    }

    // Given up: never silent, its file and path kept, shown among the failed recordings.
    const auto after = chunk(id);
    EXPECT_EQ(after.stage, Chunk::Stage::used);
    EXPECT_EQ(after.attempts, Pipeline::chunkAttempts);
    EXPECT_EQ(after.error, failure.description());
    EXPECT_EQ(after.audioPath, "chunks/bad.m4a");
    EXPECT_TRUE(fs::exists(audio("chunks/bad.m4a")));
    EXPECT_EQ(store().failedRecordingCount(), 1);
    EXPECT_EQ(store().unfinishedRecordingCount(), 1);
    clockSeconds = clockSeconds + 86400;
    run();
    EXPECT_EQ(detector->files.calls.size(), static_cast<std::size_t>(Pipeline::chunkAttempts));
    EXPECT_TRUE(fs::exists(audio("chunks/bad.m4a")));

    // The user's retry sends it back with no failures counted; this time the detector works.
    detector->files.failures.clear();
    detector->files.replies["bad.m4a"] = {{3, 9}};
    EXPECT_EQ(store().retryFailed(), 1);
    EXPECT_EQ(store().failedRecordingCount(), 0);
    run();
    EXPECT_EQ(chunk(id).stage, Chunk::Stage::ready);
    EXPECT_EQ(chunk(id).speech, (std::vector<TimeRange>{{3, 9}}));
}

TEST_F(ChunkAssemblyTests, TheEndOfARetryPauseWakesThePipelineByItself) {
    writeAudio("chunks/late.m4a");
    const auto id = *store().insertChunk(std::nullopt, "書斎", TestLibrary::fixedNow, 1, 120, 0.5,
                                         "chunks/late.m4a");
    detector->files.failures["late.m4a"] =
        std::make_exception_ptr(EngineError(EngineError::Kind::audio, "late.m4a"));
    // The pause is taken from the clock's first reading after the failure; the loop then ends
    // half a second before the pause does, so the wake-up is due a second from now, not in a
    // minute.
    const auto jumped = std::make_shared<bool>(false);
    afterClockRead = [this, jumped] {
        if (!*jumped && !detector->files.calls.empty()) {
            *jumped = true;
            clockSeconds = clockSeconds + Pipeline::chunkRetryPause(1) - 0.5;
        }
    };
    run();
    ASSERT_TRUE(*jumped);
    EXPECT_EQ(chunk(id).attempts, 1);
    detector->files.failures.clear();
    detector->files.replies["late.m4a"] = {{1, 2}};
    clockSeconds = clockSeconds + 1;

    // Nothing else wakes it: no kick, no run.
    EXPECT_TRUE(waitUntil([&] { return chunk(id).stage != Chunk::Stage::detect; },
                          std::chrono::seconds(60)));
    EXPECT_EQ(chunk(id).speech, (std::vector<TimeRange>{{1, 2}}));
}

TEST_F(ChunkAssemblyTests, DetectionThatFailsThreeTimesThenWorksMakesARecordingWithTheAudio) {
    changeSettings([](AppSettings& s) { s.engines = {}; });
    const auto id = addChunk("書斎", 1, 0, {}, true, false);
    const std::string file = fs::path(*chunk(id).audioPath).filename().string();
    detector->files.failures[file] =
        std::make_exception_ptr(std::system_error(EMFILE, std::generic_category()));
    for (std::int64_t failures = 1; failures <= 3; ++failures) {
        SCOPED_TRACE(failures);
        run();
        EXPECT_EQ(chunk(id).attempts, failures);
        EXPECT_EQ(chunk(id).stage, Chunk::Stage::detect);
        EXPECT_TRUE(fs::exists(audio(*chunk(id).audioPath)));
        clockSeconds = clockSeconds + Pipeline::chunkRetryPause(failures);
    }
    detector->files.failures.clear();
    detector->files.replies[file] = {{10, 20}};
    run();

    const auto made = alwaysOnRecordings();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].startedAt, at(8));
    EXPECT_NEAR(made[0].duration, 14, 0.1);
    ASSERT_TRUE(made[0].audioPath);
    EXPECT_TRUE(fs::exists(audio(*made[0].audioPath)));
    EXPECT_EQ(chunk(id).stage, Chunk::Stage::used);
    EXPECT_EQ(store().givenUpChunkCount(), 0);
}

TEST_F(ChunkAssemblyTests, DetectionThatCannotBeRecordedIsNotRepeatedInTheSameLoop) {
    writeAudio("chunks/c.m4a");
    const auto id = *store().insertChunk(std::nullopt, "書斎", TestLibrary::fixedNow, 1, 120, 0.5,
                                         "chunks/c.m4a");
    failWrites("no_chunk_writes", "BEFORE UPDATE ON chunks");
    run();
    EXPECT_EQ(detector->files.calls.size(), 1u);
    EXPECT_EQ(chunk(id).stage, Chunk::Stage::detect);
}

TEST_F(ChunkAssemblyTests, FailedSpanHoldsBackTheLaterSpansOnly) {
    changeSettings([](AppSettings& s) { s.engines = {}; });
    // Four conversations, 240 s apart, with silent chunks between them; the second one's file
    // cannot be read.
    const auto c1 = addChunk("書斎", 1, 0, {{10, 20}});
    const auto c2 = addChunk("書斎", 2, 120, {});
    const auto c3 = addChunk("書斎", 3, 240, {{10, 20}}, false);
    const auto c4 = addChunk("書斎", 4, 360, {});
    const auto c5 = addChunk("書斎", 5, 480, {{10, 20}});
    const auto c6 = addChunk("書斎", 6, 600, {});
    const auto c7 = addChunk("書斎", 7, 720, {{10, 20}});

    // The first span's audio is in the library already, so its import is a duplicate and no
    // recording is made: one assembly in the whole loop.
    TempDir dir;
    AudioStitcher::stitch({{audio("chunks/書斎-1.wav"), at(0), 120}}, at(8), at(22),
                          dir / "first.m4a");
    addRecording([&](auto& r) { r.sha256 = Importer::sha256(dir / "first.m4a"); });
    const auto before = store().pendingRecordings().at(0).id;
    store().setStage(before, Stage::done);

    run();
    EXPECT_TRUE(alwaysOnRecordings().empty());
    // The audio library's own line first, for a problem report, then the skipped step.
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(logged.at(0).starts_with("常時録音（書斎）: ")) << logged.at(0);
    EXPECT_TRUE(logged.at(1).starts_with("常時録音をつなげませんでした（書斎）: ")) << logged.at(1);

    // Retired: what does not belong to a waiting span.
    EXPECT_EQ(chunk(c1).stage, Chunk::Stage::used);
    for (auto id : {c2, c4, c6})
        EXPECT_EQ(chunk(id).stage, Chunk::Stage::silent);
    for (auto id : {c1, c2, c4, c6}) {
        EXPECT_EQ(chunk(id).audioPath, std::nullopt);
    }
    EXPECT_FALSE(fs::exists(audio("chunks/書斎-1.wav")));
    // Waiting: the failed span, one more attempt each, and the spans after it.
    EXPECT_EQ(chunk(c3).stage, Chunk::Stage::ready);
    EXPECT_EQ(chunk(c3).attempts, 1);
    ASSERT_TRUE(chunk(c3).error);
    EXPECT_TRUE(chunk(c3).error->starts_with("会話につなげません: "));
    for (auto id : {c5, c7}) {
        EXPECT_EQ(chunk(id).stage, Chunk::Stage::ready);
        EXPECT_EQ(chunk(id).attempts, 0);
        EXPECT_TRUE(fs::exists(audio(*chunk(id).audioPath)));
    }
    EXPECT_TRUE(fs::is_empty(library.root() / "tmp"));

    // Not tried again before its pause is over, however often the pipeline runs.
    run();
    EXPECT_EQ(chunk(c3).attempts, 1);
    EXPECT_EQ(lines().size(), 2u);  // nothing logged again
    // The remaining failures, each after its pause, give the span up with its file kept; the
    // later spans are made.
    for (std::int64_t failures = 1; failures < Pipeline::chunkAttempts; ++failures) {
        SCOPED_TRACE(failures);
        EXPECT_TRUE(alwaysOnRecordings().empty());
        clockSeconds = clockSeconds + Pipeline::chunkRetryPause(failures);
        run();
        EXPECT_EQ(chunk(c3).attempts, failures + 1);
    }
    EXPECT_EQ(chunk(c3).stage, Chunk::Stage::used);
    ASSERT_TRUE(chunk(c3).audioPath);
    EXPECT_TRUE(fs::exists(audio(*chunk(c3).audioPath)));
    EXPECT_EQ(store().givenUpChunkCount(), 1);
    const auto made = alwaysOnRecordings();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].startedAt, at(488));
    EXPECT_EQ(made[0].originalName, Pipeline::chunkTitle({at(488), at(502), {}}));
    EXPECT_EQ(made[0].seq, 5);
    EXPECT_EQ(made[0].source, "書斎");
    EXPECT_EQ(made[0].sourceKind, SourceKind::device);
    EXPECT_EQ(made[0].originalPath, std::nullopt);
    EXPECT_EQ(made[1].startedAt, at(728));
}

TEST_F(ChunkAssemblyTests, FailingSourceDoesNotHoldBackAnother) {
    changeSettings([](AppSettings& s) { s.engines = {}; });
    const auto bad = addChunk("書斎", 1, 0, {{10, 20}}, false);
    const auto good = addChunk("居間", 1, 0, {{30, 50}});
    run();
    const auto made = alwaysOnRecordings();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].source, "居間");
    EXPECT_EQ(made[0].startedAt, at(28));
    EXPECT_NEAR(made[0].duration, 24, 0.1);
    EXPECT_EQ(chunk(good).stage, Chunk::Stage::used);
    EXPECT_EQ(chunk(bad).stage, Chunk::Stage::ready);
    EXPECT_GE(chunk(bad).attempts, 1);
}

TEST_F(ChunkAssemblyTests, SpanWithAChunkAtItsLastTryIsGivenUpWithItsAudioAndCanBeRetried) {
    // No engine: the recording made at the end stays as it was made.
    changeSettings([](AppSettings& s) { s.engines = {}; });
    const auto id = addChunk("書斎", 1, 0, {{10, 20}}, false);
    for (std::int64_t failure = 1; failure < Pipeline::chunkAttempts; ++failure)
        store().setChunkError(id, "前の失敗", false);
    run();
    const auto after = chunk(id);
    EXPECT_EQ(after.stage, Chunk::Stage::used);
    EXPECT_EQ(after.attempts, Pipeline::chunkAttempts);
    ASSERT_TRUE(after.audioPath);
    EXPECT_TRUE(fs::exists(audio(*after.audioPath)));
    EXPECT_TRUE(alwaysOnRecordings().empty());
    EXPECT_EQ(store().failedRecordingCount(), 1);

    // Retried, its speech known: straight back to assembly, which now can read a good file.
    writeWav(audio(*after.audioPath), tone(25.0, 16000, 300.0), 16000, 1);
    EXPECT_EQ(store().retryFailed(), 1);
    EXPECT_EQ(chunk(id).stage, Chunk::Stage::ready);
    EXPECT_EQ(chunk(id).speech, after.speech);
    run();
    EXPECT_EQ(alwaysOnRecordings().size(), 1u);
    EXPECT_EQ(store().givenUpChunkCount(), 0);
    EXPECT_TRUE(detector->files.calls.empty());
}

}  // namespace
}  // namespace quillmere::testing
