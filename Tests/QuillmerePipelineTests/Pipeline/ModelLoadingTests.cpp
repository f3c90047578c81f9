// The engines' models across one run of the loop: loaded once for every recording it works
// through, and given back when it ends.

#include <atomic>
#include <fstream>

#include "PipelineFixture.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"
#include "QuillmerePipeline/Engines/WhisperTranscriber.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/WhisperModelGenerator.hpp"

namespace fs = std::filesystem;

namespace quillmere::testing {
namespace {

/// The real system speech and Whisper engines over one tiny random-weight model (as the language
/// data and as a Whisper variant), with a loader that counts how often the language data is
/// read into memory. The recordings hold a few seconds of tone as WAV files.
class ModelLoadingTests : public PipelineFixture {
protected:
    static void SetUpTestSuite() {
        shared = std::make_unique<TempDir>("quillmere-model-loading");
        writeRandomWhisperModel(shared->path() / "model.bin", {}, 5);
        writeWav(shared->path() / "tone.wav", tone(2.0, 16000), 16000, 1);
    }
    static void TearDownTestSuite() { shared.reset(); }

    void SetUp() override {
        PipelineFixture::SetUp();
        const auto modelFile = shared->path() / "model.bin";
        const auto sha1 = ModelStore::sha1(modelFile);
        for (const auto& [variant, name] :
             {std::pair{"small", "ggml-small.bin"}, std::pair{"tiny", "ggml-tiny.bin"}}) {
            const auto folder = ModelStore::whisperFolder(library.paths(), variant);
            fs::create_directories(folder);
            fs::copy_file(modelFile, folder / name);
        }
        SystemSpeechTranscriber::Options speechOptions;
        speechOptions.paths = library.paths();
        speechOptions.languageData = {"small", "ggml-small.bin", sha1};
        speechOptions.threads = 2;
        speechOptions.loader = [this](const fs::path& file) {
            ++speechLoads;
            return SystemSpeechTranscriber::loadLanguageData(file);
        };
        systemSpeech = std::make_shared<SystemSpeechTranscriber>(speechOptions);

        WhisperTranscriber::Options whisperOptions;
        whisperOptions.models = {{"tiny", "ggml-tiny.bin", sha1}};
        whisperOptions.temperatureFallback = false;
        whisperOptions.windowSeconds = 30;
        whisperOptions.threads = 2;
        realWhisper = std::make_shared<WhisperTranscriber>(library.paths(), whisperOptions);

        Pipeline::Services services;
        services.transcriber = systemSpeech;
        services.detector = detector;
        services.whisper = realWhisper;
        services.diarizer = diarizer;
        services.languageModel = model;
        services.whisperVariant = [](const AppSettings&) { return std::string("tiny"); };
        services.sleep = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        services.skipLine = [](const std::string&) {};
        pipeline = std::make_unique<Pipeline>(library.shared(), services);
        changeSettings([](AppSettings& s) {
            s.keepOriginal = true;
            s.speakersEnabled = false;
            s.engines = {"apple", "whisper"};
        });
    }

    /// A recording whose file is the tone, as WAV.
    std::int64_t addToneRecording() {
        const auto ids = addRecording([](Store::NewRecording& r) {
            r.audioPath.replace(r.audioPath.size() - 4, 4, ".wav");
            r.audioFormat = "wav";
        });
        const auto stored = audio(recording(ids.recordingID).audioPath.value());
        fs::copy_file(shared->path() / "tone.wav", stored, fs::copy_options::overwrite_existing);
        return ids.recordingID;
    }

    static inline std::unique_ptr<TempDir> shared;
    std::atomic<int> speechLoads{0};
    std::shared_ptr<SystemSpeechTranscriber> systemSpeech;
    std::shared_ptr<WhisperTranscriber> realWhisper;
};

TEST_F(ModelLoadingTests, OneLoopLoadsEachModelOnceForAllItsRecordingsAndGivesThemBack) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(addToneRecording());
    const auto events = run();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "idle");
    for (const auto id : ids) {
        const auto after = recording(id);
        EXPECT_EQ(after.error, std::nullopt) << id;
        EXPECT_EQ(after.stage, Stage::done) << id;
        const auto conversation = store().conversationID(id);
        ASSERT_TRUE(conversation);
        // Both engines ran over every recording.
        EXPECT_EQ(store().transcripts(*conversation).size(), 2u) << id;
    }
    EXPECT_EQ(speechLoads.load(), 1);
    EXPECT_EQ(realWhisper->loadCount(), 1);
    // The loop has ended: nothing stays in memory while the application is idle.
    EXPECT_FALSE(systemSpeech->loaded());
    EXPECT_EQ(realWhisper->loadedVariant(), std::nullopt);

    // The next loop loads again, once.
    addToneRecording();
    run();
    EXPECT_EQ(speechLoads.load(), 2);
    EXPECT_EQ(realWhisper->loadCount(), 2);
    EXPECT_FALSE(systemSpeech->loaded());
}

}  // namespace
}  // namespace quillmere::testing
