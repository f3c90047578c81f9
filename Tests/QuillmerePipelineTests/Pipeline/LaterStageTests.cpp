// The speaker, summary and storage stages, minutes on demand and the speaker backfill.

#include "PipelineFixture.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"
#include "QuillmereCore/System/QuillmereError.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Language/OnDeviceSummarizer.hpp"
#include "QuillmerePipeline/Text/MinutesComposer.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"

namespace fs = std::filesystem;

namespace quillmere::testing {
namespace {

using Trace = std::vector<std::string>;

// Checks what the speaker, summary and storage stages leave in the store, with scripted engines in
// place of real ones. A typical test adds a recording, scripts replies under its file name, runs
// the pipeline to get a trace of events, and then reads the rows back. Tests with a table of cases
// share one library across them, so earlier recordings and call lists remain, and settings or
// replies have to be set anew for each case. The minutes tests call the pipeline directly and use
// no loop.
class LaterStageTests : public PipelineFixture {
protected:
    void SetUp() override {
        PipelineFixture::SetUp();
        // Keeps the storage stage from converting files, so tests of the other stages do not
        // depend on the audio. The storage test sets this itself for each of its cases.
        changeSettings([](AppSettings& s) { s.keepOriginal = true; });
    }

    // Each turn is a pair of start and end in seconds, so {{0, 4}} is one turn over the first four
    // seconds.
    static DiarizedSpeaker voice(const std::string& label, std::vector<float> print,
                                 std::vector<std::array<double, 2>> turns) {
        DiarizedSpeaker s;
        s.label = label;
        s.embedding = std::move(print);
        for (const auto& t : turns)
            s.turns.push_back({quillmere::testing::item(t, 0), quillmere::testing::item(t, 1)});
        return s;
    }

    // Compares whole texts, so a fraction must be spelled as the event prints it, 0.5 or 1.
    std::int64_t countOf(const Trace& trace, const std::string& text) {
        return std::count(trace.begin(), trace.end(), text);
    }
};

TEST_F(LaterStageTests, SpeakerStepDiarizesOnlyWhatNeedsIt) {
    struct Case {
        const char* name;
        bool enabled;
        bool withLines;
        bool identifiedBefore;
        int diarizations;
        bool identifiedAfter;
    };
    // A conversation without lines still ends up identified, though nothing was diarized. When the
    // feature is off it stays unidentified.
    const Case cases[] = {
        {"switched off", false, true, false, 0, false},
        {"no lines: identified without diarizing", true, false, false, 0, true},
        {"already identified", true, true, true, 0, true},
        {"lines to tell apart", true, true, false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        changeSettings([&](AppSettings& s) { s.speakersEnabled = c.enabled; });
        const auto ids = addRecording();
        const auto file = fs::path(*recording(ids.recordingID).audioPath).filename().string();
        if (c.withLines)
            apple->files.replies[file] = speech();
        // Saving an empty list of speakers is enough to count as identified, and the third case
        // relies on this to avoid the diarizer.
        if (c.identifiedBefore)
            store().saveSpeakers(ids.conversationID, {}, Date(1));
        diarizer->files.replies[file] = {voice("S1", {1, 0}, {{0, 4}})};
        // The list of calls grows over all cases, so the number before the run is subtracted from
        // the number after it.
        const auto calls = diarizer->files.calls.size();
        run();
        EXPECT_EQ(static_cast<int>(diarizer->files.calls.size() - calls), c.diarizations);
        EXPECT_EQ(store().hasSpeakers(ids.conversationID), c.identifiedAfter);
        EXPECT_EQ(recording(ids.recordingID).stage, Stage::done);
        // Leaving out the diarizer in these cases is normal and must not be reported as a skipped
        // step.
        EXPECT_TRUE(lines().empty());
    }
}

TEST_F(LaterStageTests, NamedPersonIsRecognizedByVoice) {
    library.db().execute("INSERT INTO people (name, embedding, consent_at, created_at, updated_at) "
                         "VALUES ('さくら', ?, 0, 0, 0)",
                         {std::optional<Blob>(VoicePrint::encode({0.6f, 0.8f}))});
    const auto ids = addRecording();
    apple->files.replies["rec-1.m4a"] = speech();
    // Long enough to be matched with a named voice.
    diarizer->files.replies["rec-1.m4a"] = {voice("S1", {0.6f, 0.8f}, {{0, 40}})};
    const auto trace = run();
    const auto id = std::to_string(ids.recordingID);
    // Fractions below 1, then exactly one 1.
    EXPECT_EQ(countOf(trace, "progress " + id + " speakers 0.5"), 1);
    // The completion must arrive once, whether it comes from the diarizer's own last report or
    // from the pipeline.
    EXPECT_EQ(countOf(trace, "progress " + id + " speakers 1"), 1);
    const auto segments = store().segments(ids.conversationID);
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments.front().speaker, "さくら");
}

TEST_F(LaterStageTests, DiarizerBackOffIsSkippedAndTriedAgainInTheExtraStage) {
    const auto ids = addRecording();
    apple->files.replies["rec-1.m4a"] = speech();
    // The failure stays set until it is cleared below, so the speaker stage and the extra stage
    // both meet it.
    diarizer->prepareFailure = std::make_exception_ptr(
        QuillmereError(30, "話者分離のモデルを用意できなかったので、しばらく待ちます"));
    run();
    const std::string line = "話者の聞き分けを飛ばしました（会話 " +
                             std::to_string(ids.conversationID) +
                             "）: 話者分離のモデルを用意できなかったので、しばらく待ちます"
                             "（Quillmere エラー 30）";
    // The same line twice: once from the speaker stage, once from the second attempt in the extra
    // stage.
    EXPECT_EQ(lines(), (std::vector<std::string>{line, line}));
    EXPECT_EQ(recording(ids.recordingID).stage, Stage::done);
    // A skipped step is not a failure, so the recording reaches its end without a stored error.
    EXPECT_EQ(recording(ids.recordingID).error, std::nullopt);
    // Because the conversation was not marked as identified, the backfill below still picks it up.
    EXPECT_FALSE(store().hasSpeakers(ids.conversationID));

    // Later, with the models ready, a backfill identifies the speakers.
    diarizer->prepareFailure = nullptr;
    // Returns how many conversations it took on, while the work itself may still be going on;
    // hence the wait before the store is read.
    EXPECT_EQ(pipeline->backfillSpeakers(), 1);
    waitForIdle();
    EXPECT_TRUE(store().hasSpeakers(ids.conversationID));
    EXPECT_EQ(pipeline->backfillSpeakers(), 0);
    // The first event waiting is idle, so the backfill announced no stages of its own. The 20
    // seconds are an upper limit for the wait.
    EXPECT_EQ(pipeline->events()->next(std::chrono::seconds(20)), PipelineEvent::idle());
}

TEST_F(LaterStageTests, SummaryStoresTitleAndSummaryOrIsSkipped) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;  // none: the request fails
        std::optional<std::string> title;
        std::optional<std::string> summary;
        bool skipped;
        std::string told;  // what the user is told after "要約を作れませんでした（…の会話）: "
    };
    // The log line and the message to the user are separate: an answer in the wrong form leaves no
    // log line but is still told. A question mark means that only the beginning of the message is
    // compared.
    const Case cases[] = {
        {"title and summary", "題名: 予算の相談\n要約:\n- 予算を決めた", "予算の相談",
         "- 予算を決めた", false, ""},
        {"failed request", std::nullopt, std::nullopt, std::nullopt, true, "?"},
        {"an answer of neither form", "はい、わかりました。", std::nullopt, std::nullopt, false,
         "手元の言語モデルの答えが「題名:」「要約:」の形になっていなかったので、使えませんでし"
         "た"},
    };
    model->setAvailability(LanguageModel::Availability::ready());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ids = addRecording();
        const auto file = fs::path(*recording(ids.recordingID).audioPath).filename().string();
        apple->files.replies[file] = speech("来月の予算と日程について長く話し合いました");
        if (c.answer)
            model->answer(*c.answer);
        else
            model->fail(LanguageModelError(LanguageModelError::Kind::unreachable));
        // Lines from the case before would otherwise be counted in this one.
        skipLines.clear();
        const auto trace = run();
        const auto id = std::to_string(ids.recordingID);
        // The stage finishes even when the request failed, so a missing summary does not hold the
        // recording back.
        EXPECT_EQ(countOf(trace, "finished " + id + " summarize"), 1);
        const auto conversation = *store().conversation(ids.conversationID);
        EXPECT_EQ(conversation.title, c.title);
        EXPECT_EQ(conversation.summary, c.summary);
        EXPECT_EQ(lines().size(), c.skipped ? 1u : 0u);
        if (c.skipped) {
            EXPECT_TRUE(lines().at(0).starts_with("要約を飛ばしました（会話 " +
                                                  std::to_string(ids.conversationID) + "）: "));
        }
        EXPECT_EQ(recording(ids.recordingID).stage, Stage::done);
        // Nothing stored is said where the user reads it, as words of its own.
        std::vector<std::string> told;
        const std::string prefix = "skipped " + id + " summarize: 要約を作れませんでした（" +
                                   Formatters::dateTime(conversation.startedAt) + " の会話）: ";
        // Gathers skips of every stage, so an unexpected one elsewhere breaks the count too.
        for (const auto& line : trace)
            if (line.starts_with("skipped "))
                told.push_back(line);
        if (c.told.empty()) {
            EXPECT_TRUE(told.empty());
        } else {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_TRUE(told[0].starts_with(prefix)) << told[0];
            if (c.told != "?") {
                EXPECT_EQ(told[0], prefix + c.told);
            }
        }
    }
}

TEST_F(LaterStageTests, StorageFollowsTheRetention) {
    struct Case {
        const char* name;
        Retention retention;
        bool keepOriginal;
        std::optional<std::string> format;
        bool fileThere;
        bool removable;
        // Afterwards:
        bool failed;
        std::optional<std::string> extension;  // of the stored path; none when deleted
        std::optional<std::string> formatAfter;
    };
    // The last row has a .wav name but the Opus format: the stored format decides whether to
    // convert, not the extension. In the discard rows the format stays although the path is
    // cleared.
    const Case cases[] = {
        {"discard", Retention::discard, false, "wav", true, true, false, std::nullopt, "wav"},
        {"discard, file already gone", Retention::discard, false, "wav", false, true, false,
         std::nullopt, "wav"},
        {"discard, file cannot be removed", Retention::discard, false, "wav", true, false, true,
         ".wav", "wav"},
        {"keep original", Retention::keep, true, "wav", true, true, false, ".wav", "wav"},
        {"keep, converted", Retention::keep, false, "wav", true, true, false, ".caf", "caf-opus"},
        {"expire, converted", Retention::expire, false, "wav", true, true, false, ".caf",
         "caf-opus"},
        {"already Opus", Retention::keep, false, "caf-opus", true, true, false, ".wav", "caf-opus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        changeSettings([&](AppSettings& s) { s.keepOriginal = c.keepOriginal; });
        auto r = library.newRecording();
        // The case's name makes the file name, as in "keep original.wav", so no two cases share a
        // file.
        r.audioPath = "2026/12/14/" + std::string(c.name) + ".wav";
        r.audioFormat = *c.format;
        // Retention belongs to the recording, while keepOriginal is read from the settings changed
        // above.
        r.retention = c.retention;
        fs::create_directories(audio(r.audioPath).parent_path());
        writeWav(audio(r.audioPath), tone(1.0, 16000), 16000, 1);
        const auto ids = library.addRecording(r);
        // Starting at the last stage leaves out the others, so the trace holds just its start, its
        // end and idle.
        store().setStage(ids.recordingID, Stage::store);
        if (!c.fileThere)
            fs::remove(audio(r.audioPath));
        if (!c.removable)
            undeletable.insert(fs::path(r.audioPath).filename().string());
        const auto trace = run();
        // Also guards the index below. The cases after the failed removal expect three events as
        // well, so their runs must not take up that recording again.
        ASSERT_EQ(trace.size(), 3u);
        EXPECT_EQ(trace[1].starts_with("failed"), c.failed) << trace[1];
        const auto after = recording(ids.recordingID);
        // A file that cannot be removed leaves its recording at the storage stage and keeps its
        // path, so the row still tells where the audio is.
        EXPECT_EQ(after.stage, c.failed ? Stage::store : Stage::done);
        EXPECT_EQ(after.audioFormat, c.formatAfter);
        // Holds also for the file that was gone beforehand: a missing file counts as deleted and
        // still gets its deletion time.
        if (!c.extension) {
            EXPECT_EQ(after.audioPath, std::nullopt);
            EXPECT_TRUE(after.audioDeletedAt);
            EXPECT_FALSE(fs::exists(audio(r.audioPath)));
            continue;
        }
        ASSERT_TRUE(after.audioPath);
        EXPECT_EQ(fs::path(*after.audioPath).extension(), *c.extension);
        EXPECT_TRUE(fs::exists(audio(*after.audioPath)));
        EXPECT_EQ(after.audioDeletedAt, std::nullopt);
        // Applies to the rows that were converted; the one already in Opus keeps its path and its
        // file.
        if (c.formatAfter == "caf-opus" && *c.format != "caf-opus") {
            EXPECT_EQ(*after.audioPath, AudioArchiver::opusPath(r.audioPath));
            EXPECT_FALSE(fs::exists(audio(r.audioPath)));
        }
    }
}

TEST_F(LaterStageTests, MinutesTryEveryEngineAndReportTheFirstFailure) {
    changeSettings([](AppSettings& s) { s.engines = {"apple", "whisper"}; });
    const auto ids = addRecording();
    // Saved with whisper first, so apple being handled first below cannot come from the order of
    // saving.
    for (const char* engine : {"whisper", "apple"})
        store().saveTranscript(ids.conversationID, engine, "m", "ja-JP",
                               speech(std::string(engine) + "の話"), 1,
                               [](const std::string& t) { return t; });
    // "apple" first: its notes and their plain fallback fail; "whisper" gets notes and an
    // overview.
    model->fail(LanguageModelError(LanguageModelError::Kind::server, "一つ目"));
    model->fail(LanguageModelError(LanguageModelError::Kind::server, "二つ目"));
    MinutesComposer::PartNotes notes;
    notes.topics = {{"0:00", "話題", "話した"}};
    // Replies are used in the order they were scripted: two failures for apple, then notes and an
    // overview for whisper. One request more or less would shift them to the wrong engine.
    model->answer(notes.toJson().dump());
    model->answer("概要です");
    std::vector<double> seen;
    try {
        pipeline->makeMinutes(ids.conversationID, std::nullopt,
                              [&](double f) { seen.push_back(f); });
        ADD_FAILURE() << "no failure reported";
    } catch (const LanguageModelError& e) {
        // The first error reaches the caller, not the second one from the fallback, and only after
        // the other engine had its turn.
        EXPECT_EQ(e.detail(), "一つ目");
    }
    // Two engines share the range, half each: 0.25 and 0.75 are the middles of the halves and 1.0
    // is the end of whisper's. There is no 0.5, as apple does not get to its end.
    EXPECT_EQ(seen, (std::vector<double>{0.25, 0.75, 1.0}));
    const auto minutes = store().minutesByEngine(ids.conversationID);
    // A failed engine stores nothing, and its error does not undo the minutes of the other.
    EXPECT_EQ(minutes.count("apple"), 0u);
    ASSERT_EQ(minutes.count("whisper"), 1u);
    EXPECT_NE(minutes.at("whisper").find("話題"), std::string::npos);
    // Minutes made on demand report through the callback and the exception, not through the
    // pipeline's events.
    EXPECT_TRUE(pipeline->events()->drain().empty());
}

TEST_F(LaterStageTests, MinutesOfAnEngineWithoutLinesChangeNothing) {
    const auto ids = addRecording();
    EXPECT_NO_THROW(pipeline->makeMinutes(ids.conversationID, "whisper"));
    EXPECT_NO_THROW(pipeline->makeMinutes(ids.conversationID, std::nullopt));
    // With no transcript to work from, the call returns before it asks the language model
    // anything.
    EXPECT_TRUE(model->requests().empty());
    EXPECT_TRUE(store().minutesByEngine(ids.conversationID).empty());
}

TEST_F(LaterStageTests, SpeakerModelsPreparedWhileIdleAreLetGo) {
    pipeline->prepareSpeakerModels();
    EXPECT_EQ(diarizer->prepares, 1);
    // The models are prepared once and then unloaded, because no run is under way that would use
    // them.
    EXPECT_FALSE(diarizer->loaded);
    diarizer->prepareFailure = std::make_exception_ptr(
        QuillmereError(30, "話者分離のモデルを用意できなかったので、しばらく待ちます"));
    // Here the error reaches the caller, whereas during a run the same failure turns into a
    // skipped step.
    EXPECT_THROW(pipeline->prepareSpeakerModels(), QuillmereError);
}

}  // namespace
}  // namespace quillmere::testing
