// Chunks with speech and an imported file, through every stage on a real library, with a real
// Whisper engine (a tiny random model), scripted system speech, diarizer and language model.

#include "PipelineFixture.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Audio/AudioStitcher.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"
#include "QuillmerePipeline/Engines/WhisperTranscriber.hpp"
#include "QuillmerePipeline/Import/Importer.hpp"
#include "QuillmerePipeline/Text/WhisperCleanup.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/WhisperModelGenerator.hpp"

namespace fs = std::filesystem;

namespace quillmere::testing {
namespace {

// Takes two spoken chunks and an imported memo through the whole pipeline, once for each retention
// scenario, and checks the events, rows and files that result. The fixture installs a
// random-weight Whisper model and turns spoken text into chunk files, while scripted classes
// answer for system speech and diarization. Settings, the named person, the chunks and the lines
// for each file must be in place before the single run. Afterwards the test reads the drained
// events, then the two recordings, using the paths the scripted transcriber collected to find
// where the stitched audio first lay.
const std::string turbo = "large-v3-v20240930_turbo";

/// The system engine as the scene knows it: the lines of each file it was told about, and the
/// same two lines for any other file (the recordings the pipeline stitches itself).
class SceneTranscriber : public SystemSpeechTranscribing {
public:
    // Keyed by bare file name without its folder, so files of the same name in different folders
    // would get the same lines.
    std::map<std::string, std::vector<SegmentDraft>> byName;
    /// The files that got `otherwise`, in call order.
    std::vector<fs::path> others;
    // The times, 2 to 4 and 5 to 7 seconds, fall inside the diarizer's one turn, so these lines
    // can be given a speaker.
    std::vector<SegmentDraft> otherwise{{2, 4, "おはようございます、皆さん"},
                                        {5, 7, "今日の予定を一緒に確認しましょう"}};

    std::string resolveLocale(std::string_view identifier) const override {
        return std::string(identifier);
    }
    bool assetsInstalled(std::string_view) const override { return true; }
    void installAssets(std::string_view, const Progress&) override {}
    std::vector<SegmentDraft> transcribe(const fs::path& audio, std::string_view,
                                         const Progress& progress, std::stop_token) override {
        // Lines are looked up by name alone, so without this check a path that was never written,
        // or was removed too early, would still get a transcript.
        if (!fs::is_regular_file(audio))
            throw std::runtime_error("no file: " + audio.filename().string());
        if (progress)
            progress(0.5);
        auto found = byName.find(audio.filename().string());
        if (found != byName.end())
            return found->second;
        // The test takes the first entry as the stitched chunk recording, so no other unlisted
        // file may be transcribed before it.
        others.push_back(audio);
        return otherwise;
    }
};

/// One voice, the same print in every file, speaking for the first ten seconds.
class SceneDiarizer : public SpeakerDiarizing {
public:
    // A vector of length one (0.36 + 0.64 = 1). The test stores the same values for the named
    // person, so the voices match exactly.
    std::vector<float> print{0.6f, 0.8f};
    void prepare() override {}
    std::vector<DiarizedSpeaker> diarize(const fs::path&, const Progress& progress) override {
        if (progress) {
            progress(0.3);
            // The test expects exactly two speaker reports of 1.0 over two recordings, so the
            // pipeline must pass this one on without adding another.
            progress(1.0);
        }
        DiarizedSpeaker speaker;
        speaker.label = "S1";
        speaker.embedding = print;
        // One turn of 40 seconds, which covers the scripted lines and is long enough to be matched
        // with a named voice.
        speaker.turns = {{0, 40}};
        return {speaker};
    }
    void unload() override {}
};

// The name becomes part of the test's name, where GoogleTest accepts letters, digits and
// underscores but no spaces.
struct Scenario {
    const char* name;
    Retention retention;
    bool keepOriginal;
};

class EndToEndTests : public PipelineFixture, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override {
        PipelineFixture::SetUp();
        // Skipping in SetUp keeps the test body from running, so a machine without the speech
        // tools reports a skip and not a failure.
        if (!speechToolsAvailable())
            GTEST_SKIP() << "espeak-ng and sox are needed for the spoken scene";
    }

    /// The real Whisper engine over a random-weight model installed as the turbo variant.
    std::shared_ptr<WhisperTranscriber> realWhisper() {
        const auto model = *WhisperModel::find(turbo);
        const auto folder = ModelStore::whisperFolder(library.paths(), turbo);
        fs::create_directories(folder);
        writeRandomWhisperModel(folder / model.fileName, {}, 7);
        WhisperTranscriber::Options options;
        // The checksum is taken from the file just written, so the model must be generated before
        // the options are filled in.
        options.models = {{turbo, model.fileName, ModelStore::sha1(folder / model.fileName)}};
        // Random weights give poor text, which would set off Whisper's retries at higher
        // temperatures and cost time without changing what is checked.
        options.temperatureFallback = false;
        options.threads = 2;
        options.tidy.clean = [](const std::string& text) { return WhisperCleanup::clean(text); };
        return std::make_shared<WhisperTranscriber>(library.paths(), options);
    }

    /// Speaks `text` into a chunk file of the library and registers it.
    std::int64_t addSpokenChunk(const std::string& text, const std::string& name, Date start,
                                std::int64_t seq, double& duration) {
        TempDir dir;
        speak(text, dir / "clip.wav");
        const std::string path = "chunks/" + name;
        fs::create_directories(audio(path).parent_path());
        AudioArchiver::convertToAAC(dir / "clip.wav", audio(path));
        // Measured on the encoded file, not on the WAV, so the chunk's row agrees with the audio
        // that gets stitched. The caller uses the value to place the next chunk.
        duration = AudioStitcher::duration(audio(path));
        return *store().insertChunk(std::nullopt, "書斎の Mac", start, seq, duration, 0.5, path);
    }
};

TEST_P(EndToEndTests, ChunksAndAnImportedFileBecomeFinishedConversations) {
    const auto& scenario = GetParam();
    {
        // Held here as well as in the services, because the test adds lines once the file names
        // are known and reads the collected paths after the run.
        auto transcriber = std::make_shared<SceneTranscriber>();
        auto diarize = std::make_shared<SceneDiarizer>();
        Pipeline::Services services;
        services.transcriber = transcriber;
        services.whisper = realWhisper();
        services.diarizer = diarize;
        services.languageModel = model;
        // Time comes from the fixture, so how long ago a chunk was recorded does not depend on the
        // machine's clock.
        services.clock = [this] { return Date(clockSeconds.load()); };
        services.skipLine = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            skipLines.push_back(line);
        };
        pipeline = std::make_unique<Pipeline>(library.shared(), services);
        model->setAvailability(LanguageModel::Availability::ready());
        // A responder answers however many requests come, so the test does not depend on how often
        // the model is asked.
        model->setResponder([](const ScriptedLanguageModel::Request&) {
            return ScriptedLanguageModel::Reply(
                std::string("題名: 朝の予定\n要約:\n- 予定を確認した"));
        });

        changeSettings([&](AppSettings& s) {
            s.engines = {"apple", "whisper"};
            s.locale = "ja-JP";
            s.retention = scenario.retention;
            s.keepOriginal = scenario.keepOriginal;
        });
        // Someone the user has named, with a voice print.
        library.db().execute(
            "INSERT INTO people (name, embedding, consent_at, created_at, updated_at) VALUES "
            "('さくら', ?, 0, 0, 0)",
            {std::optional<Blob>(VoicePrint::encode(diarize->print))});

        // Two consecutive chunks with speech, long enough ago that their conversation is over.
        const Date start = TestLibrary::fixedNow.adding(-5000);
        double first = 0, second = 0;
        addSpokenChunk("Good morning. Let us look at the plan.", "c1.m4a", start, 1, first);
        // Starts exactly where the first chunk ends: if that one lasts 3.0 seconds, this one
        // begins 3.0 seconds after the start. The first call must therefore have filled in its
        // duration.
        addSpokenChunk("Yes, the budget comes first.", "c2.m4a", start.adding(first), 2, second);
        // The line leaves 0.2 seconds free at both ends, so a chunk of 3.0 seconds has speech from
        // 0.2 to 2.8.
        transcriber->byName["c1.m4a"] = {{0.2, first - 0.2, "Good morning"}};
        transcriber->byName["c2.m4a"] = {{0.2, second - 0.2, "Yes"}};

        // One imported file, newer than the chunks.
        TempDir dir;
        speak("This is a memo about the trip next week.", dir / "memo.wav");
        // The import is handed the settings as stored at this moment, so the scenario's retention
        // has to be saved before it.
        const auto imported =
            Importer(library.shared())
                .importFile(dir / "memo.wav", "この Mac", SourceKind::file, store().loadSettings(),
                            TestLibrary::fixedNow.adding(-1000));
        // The stored file name is known only after the import, so its lines are added here, still
        // ahead of the run.
        const auto importedPath = *recording(imported.recordingID).audioPath;
        transcriber->byName[fs::path(importedPath).filename().string()] = {
            {0.5, 2.5, "これは来週の旅行についてのメモです"}, {3, 5, "持ち物と予定を確認します"}};

        pipeline->runUntilIdle();
        const auto events = pipeline->events()->drain();

        // The always-on recording made of both chunks.
        const auto rows =
            library.db().query("SELECT id FROM recordings WHERE original_name LIKE '常時録音_%'");
        // Both chunks must end up in one recording. In LIKE the underscore stands for any one
        // character, so the title needs something after the prefix.
        ASSERT_EQ(rows.size(), 1u);
        const auto chunkRecording = recording(*rows.front().int_("id"));
        // The span begins at most two seconds before the first speech.
        EXPECT_GE(chunkRecording.startedAt.since(start), -1.8 - 1e-6);
        // The first line starts 0.2 seconds into the first chunk, so the span may begin between
        // 0.2 - 2 = -1.8 and 0.2 seconds from the chunk's start.
        EXPECT_LE(chunkRecording.startedAt.since(start), 0.2);
        EXPECT_EQ(chunkRecording.originalName,
                  Pipeline::chunkTitle({chunkRecording.startedAt, start, {}}));
        EXPECT_EQ(store().openChunks().size(), 0u);

        // The events, in order; progress only inside its own stage.
        const auto I = std::to_string(imported.recordingID);
        const auto A = std::to_string(chunkRecording.id);
        std::vector<std::string> steps;
        std::map<std::string, std::string> openStage;  // recording → stage under way
        for (const auto& e : events) {
            const auto id = std::to_string(e.recordingID);
            const std::string stage(toRaw(e.stage));
            switch (e.kind) {
            case PipelineEvent::Kind::progress:
                // A recording with no stage under way has an empty entry, so progress before a
                // start or after an end fails here.
                EXPECT_EQ(openStage[id], stage) << e.debugText();
                EXPECT_GE(e.fraction, 0.0);
                EXPECT_LE(e.fraction, 1.0);
                continue;
            case PipelineEvent::Kind::started:
                openStage[id] = stage;
                break;
            // Any other kind closes the stage. Its text still goes into the steps, so a failure or
            // a skip shows up as a difference from the expected list.
            default:
                openStage[id].clear();
                break;
            }
            steps.push_back(e.debugText());
        }
        std::vector<std::string> expected;
        // With ids 1 and 2 this adds started 1, finished 1, started 2, finished 2 for the stage:
        // both recordings pass it before the next stage begins.
        const auto both = [&](const std::string& first, const std::string& second,
                              const std::string& stage) {
            for (const auto& id : {first, second}) {
                expected.push_back("started " + id + " " + stage);
                expected.push_back("finished " + id + " " + stage);
            }
        };
        both(I, A, "transcribe");
        both(I, A, "speakers");
        both(I, A, "summarize");
        // Here the order turns round: one recording goes through both of its last stages before
        // the other one starts them.
        for (const auto& id : {I, A})
            for (const char* stage : {"extra", "store"}) {
                expected.push_back("started " + id + " " + stage);
                expected.push_back("finished " + id + " " + stage);
            }
        expected.push_back("idle");
        EXPECT_EQ(steps, expected);
        const auto speakerDone = std::count_if(events.begin(), events.end(), [&](const auto& e) {
            return e.kind == PipelineEvent::Kind::progress && e.stage == Stage::speakers &&
                   e.fraction == 1.0;
        });
        EXPECT_EQ(speakerDone, 2);
        // GoogleTest evaluates the streamed message only on failure, so at(0) is not reached while
        // the list is empty.
        EXPECT_TRUE(lines().empty()) << lines().at(0);

        // The stitched file's first path comes from the transcriber, because the row's own path
        // may by now be changed or cleared by the storage stage.
        for (const auto& [recordingID, conversationID, originalPath] :
             {std::tuple{imported.recordingID, imported.conversationID, importedPath},
              std::tuple{
                  chunkRecording.id, *store().conversationID(chunkRecording.id),
                  fs::relative(transcriber->others.at(0), library.paths().audio()).string()}}) {
            SCOPED_TRACE(recordingID);
            const auto after = recording(recordingID);
            EXPECT_EQ(after.stage, Stage::done);
            EXPECT_EQ(after.error, std::nullopt);
            // Both engines' transcripts, the system one with its lines and the named speaker.
            const auto transcripts = store().transcripts(conversationID);
            ASSERT_EQ(transcripts.size(), 2u);
            EXPECT_EQ(transcripts[0].engine, "apple");
            EXPECT_EQ(transcripts[1].engine, "whisper");
            // Only the engine and the model are compared, since random weights give no text worth
            // expecting.
            EXPECT_EQ(transcripts[1].model, turbo);
            const auto lines = store().segments(conversationID, "apple");
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front().speaker, "さくら");
            const auto conversation = *store().conversation(conversationID);
            EXPECT_EQ(conversation.title, "朝の予定");
            EXPECT_EQ(conversation.summary, "- 予定を確認した");
            // The audio as the retention says.
            switch (scenario.retention) {
            case Retention::discard:
                EXPECT_EQ(after.audioPath, std::nullopt);
                EXPECT_FALSE(fs::exists(audio(originalPath)));
                break;
            default:
                if (scenario.keepOriginal) {
                    EXPECT_EQ(after.audioPath, originalPath);
                    EXPECT_TRUE(fs::exists(audio(originalPath)));
                } else {
                    // Archiving replaces the file: the row points to the Opus path and the
                    // original must be gone from disk.
                    EXPECT_EQ(after.audioPath, AudioArchiver::opusPath(originalPath));
                    EXPECT_EQ(after.audioFormat, "caf-opus");
                    EXPECT_TRUE(fs::exists(audio(*after.audioPath)));
                    EXPECT_FALSE(fs::exists(audio(originalPath)));
                }
                break;
            }
        }
        // Nothing stitched is left behind, and the chunk files went with their chunks.
        EXPECT_TRUE(fs::is_empty(library.root() / "tmp"));
        EXPECT_FALSE(fs::exists(audio("chunks/c1.m4a")));
        EXPECT_FALSE(fs::exists(audio("chunks/c2.m4a")));
    }
}

// The last argument turns the scenario's name into the test's suffix, so a failure ends in, for
// example, /Discard.
INSTANTIATE_TEST_SUITE_P(EachRetention, EndToEndTests,
                         ::testing::Values(Scenario{"KeepTheOriginal", Retention::keep, true},
                                           Scenario{"ArchiveAsOpus", Retention::keep, false},
                                           Scenario{"Discard", Retention::discard, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::testing
