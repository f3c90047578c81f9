/*
 * Runs the transcriber with small random-weight models and checks progress, model reuse, error
 * kinds, cancellation and language codes. The suite writes one model and one audio file; before
 * each fixture test, SetUp fills a fresh data root with two variants of that model and one file
 * that is no model, and make() builds a transcriber from the resulting list. A test that changes a
 * model record does so before make(), so that the transcriber is built from the changed list.
 * Expected failures go through kindOf, which turns a thrown EngineError into a value to compare.
 */
#include "QuillmerePipeline/Engines/WhisperTranscriber.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/WhisperModelGenerator.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Without a throw the returned kind is only a filler: the failure recorded before it fails the
// test even if the caller expected engine. Exceptions of other types pass through to GoogleTest.
EngineError::Kind kindOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const EngineError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no EngineError";
    return EngineError::Kind::engine;
}

/// A data root holding tiny random-weight models under two variants, damaged copies of them,
/// and a few seconds of audio.
class WhisperTranscriberTests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = std::make_unique<TempDir>("quillmere-whisper");
        testing::writeRandomWhisperModel(shared->path() / "tiny.bin", {}, 1);
        const auto audio = shared->path() / "speech.wav";
        // The tests do not depend on recognised words, so a tone can replace speech where the
        // tools are missing. Its 6 seconds still fill two of the 3-second windows set in make().
        if (testing::speechToolsAvailable()) {
            testing::speak("The quick brown fox jumps over the lazy dog. "
                           "Then it runs back into the forest.",
                           audio);
        } else {
            testing::writeWav(audio, testing::tone(6.0, 16000), 16000, 1);
        }
    }
    static void TearDownTestSuite() { shared.reset(); }

    // Puts source in the variant's folder and returns the record that matches it. The hash is
    // taken from source itself, so even a file that is no model gets a matching record.
    // Overwriting is needed because a test may install again over a file it has damaged.
    WhisperModel install(const std::string& variant, const fs::path& source) {
        const auto folder = ModelStore::whisperFolder(paths, variant);
        fs::create_directories(folder);
        fs::copy_file(source, folder / "ggml-tiny.bin", fs::copy_options::overwrite_existing);
        return {variant, "ggml-tiny.bin", ModelStore::sha1(source)};
    }

    WhisperTranscriber make() {
        WhisperTranscriber::Options options;
        options.models = models;
        // Random weights give poor output, and retrying it at higher temperatures would only
        // lengthen the tests.
        options.temperatureFallback = false;
        options.windowSeconds = 3;  // several windows, so their times must join in order
        options.threads = 2;
        return WhisperTranscriber(paths, options);
    }

    fs::path audio() const { return shared->path() / "speech.wav"; }

    void SetUp() override {
        models.push_back(install("tiny-a", shared->path() / "tiny.bin"));
        // Same bytes as the first variant, so a switch between them shows in the variant name and
        // load count, not in the model's content.
        models.push_back(install("tiny-b", shared->path() / "tiny.bin"));
        // Passes the store's check (its hash is the recorded one) but is no model.
        const auto notModel = root.path() / "not-a-model.bin";
        std::ofstream(notModel) << "this is not a model file";
        models.push_back(install("broken", notModel));
    }

    static inline std::unique_ptr<TempDir> shared;
    TempDir root{"quillmere-whisper-root"};
    // Built from root, so it must stay declared after it: members are initialised in declaration
    // order. Both are new for each test, while shared lasts for the suite.
    AppPaths paths{root.path()};
    std::vector<WhisperModel> models;
};

TEST_F(WhisperTranscriberTests, TranscribesWithOrderedTimesAndProgressEndingInOneCompletion) {
    auto transcriber = make();
    // Guards progress in case the callback runs on another thread. The checks below read it
    // without the lock, after transcribe has returned.
    std::mutex mutex;
    std::vector<double> progress;
    const auto lines = transcriber.transcribe(audio(), "en-US", "tiny-a", [&](double fraction) {
        std::lock_guard lock(mutex);
        progress.push_back(fraction);
    });
    // Random weights may yield no lines at all, so an empty result passes and only the lines that
    // exist are checked.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].start, lines[i].end);
        EXPECT_GE(lines[i].start, 0.0);
        EXPECT_FALSE(lines[i].speaker);
        if (i > 0) {
            EXPECT_LE(lines[i - 1].start, lines[i].start);
        }
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 1);
    // Everything before the last value must stay at or below 0.99, so that 1.0 can only mean
    // completion: {0.4, 0.99, 1.0} passes, {0.4, 1.0, 1.0} does not. Writing i + 1 on the left
    // avoids the wrap-around of an unsigned size() - 1.
    for (std::size_t i = 0; i + 1 < progress.size(); ++i)
        EXPECT_LE(progress[i], 0.99);
}

TEST_F(WhisperTranscriberTests, LoadsOnceAndSwitchesVariantsOnDemand) {
    auto transcriber = make();
    EXPECT_EQ(transcriber.loadedVariant(), std::nullopt);
    transcriber.unload();  // nothing loaded: nothing happens
    transcriber.transcribe(audio(), "en-US", "tiny-a");
    transcriber.transcribe(audio(), "en-US", "tiny-a");
    // The count is a running total of loads, not of models held: it stays 1 when the variant
    // repeats and becomes 2 after the switch below.
    EXPECT_EQ(transcriber.loadCount(), 1);
    EXPECT_EQ(transcriber.loadedVariant(), "tiny-a");
    transcriber.transcribe(audio(), "ja-JP", "tiny-b");
    EXPECT_EQ(transcriber.loadCount(), 2);
    EXPECT_EQ(transcriber.loadedVariant(), "tiny-b");
    transcriber.unload();
    EXPECT_EQ(transcriber.loadedVariant(), std::nullopt);
}

TEST_F(WhisperTranscriberTests, FailedLoadLeavesNothingLoaded) {
    auto transcriber = make();
    // A good model is loaded first so that the failed load has something to displace; afterwards
    // neither the old nor the broken variant may be reported as loaded.
    transcriber.transcribe(audio(), "en-US", "tiny-a");
    EXPECT_EQ(kindOf([&] { transcriber.transcribe(audio(), "en-US", "broken"); }),
              EngineError::Kind::modelLoad);
    EXPECT_EQ(transcriber.loadedVariant(), std::nullopt);
    EXPECT_EQ(kindOf([&] { transcriber.transcribe(audio(), "en-US", "not-listed"); }),
              EngineError::Kind::unknownVariant);
    EXPECT_EQ(transcriber.loadedVariant(), std::nullopt);
}

TEST_F(WhisperTranscriberTests, DamagedOrMissingFilesAreRefusedBeforeLoading) {
    struct Case {
        const char* name;
        // Receives the record passed to the transcriber; the cases that damage the file instead
        // capture its path and ignore the record.
        std::function<void(WhisperModel&)> damage;
        EngineError::Kind kind;
    };
    const auto file = ModelStore::whisperFolder(paths, "tiny-a") / "ggml-tiny.bin";
    const Case cases[] = {
        // A truncated model can abort the process inside the loader: it must never get there.
        {"truncated", [&](WhisperModel&) { fs::resize_file(file, fs::file_size(file) / 3); },
         EngineError::Kind::modelDamaged},
        {"wrong hash", [](WhisperModel& m) { m.sha1 = std::string(40, '0'); },
         EngineError::Kind::modelDamaged},
        {"missing", [&](WhisperModel&) { fs::remove(file); }, EngineError::Kind::modelMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case's damage, such as a file cut to a third. Index 0 is "tiny-a"
        // because SetUp adds it first.
        models[0] = install("tiny-a", shared->path() / "tiny.bin");
        c.damage(models[0]);
        auto transcriber = make();
        EXPECT_EQ(kindOf([&] { transcriber.transcribe(audio(), "en-US", "tiny-a"); }), c.kind);
        EXPECT_EQ(transcriber.loadCount(), 0);
        EXPECT_EQ(transcriber.loadedVariant(), std::nullopt);
    }
}

TEST_F(WhisperTranscriberTests, StopRequestEndsTheTranscription) {
    auto transcriber = make();
    std::stop_source stop;
    // Stopping from inside the progress callback places the request during the run without relying
    // on timing. It needs at least one progress report before the work is finished.
    EXPECT_EQ(kindOf([&] {
                  transcriber.transcribe(
                      audio(), "en-US", "tiny-a", [&](double) { stop.request_stop(); },
                      stop.get_token());
              }),
              EngineError::Kind::cancelled);
    // The model stays loaded for the next recording.
    EXPECT_EQ(transcriber.loadedVariant(), "tiny-a");
    // This call passes no stop token, so the earlier request must not carry over into it.
    EXPECT_NO_THROW(transcriber.transcribe(audio(), "en-US", "tiny-a"));
}

TEST_F(WhisperTranscriberTests, UnreadableAudioIsAnAudioError) {
    auto transcriber = make();
    // The file exists but holds plain text, and the model is intact, so the error must come from
    // reading the audio.
    const auto bad = root.path() / "bad.m4a";
    std::ofstream(bad) << "not audio";
    EXPECT_EQ(kindOf([&] { transcriber.transcribe(bad, "en-US", "tiny-a"); }),
              EngineError::Kind::audio);
}

TEST(WhisperLanguageTests, LanguageIsTheLocalesFirstTwoCharacters) {
    // The cut counts characters and does not look for the hyphen: "zh-Hans-CN" gives "zh", and
    // input shorter than two characters comes back whole, as "e" does.
    const std::pair<const char*, const char*> cases[] = {
        {"ja-JP", "ja"}, {"en-US", "en"}, {"e", "e"}, {"", ""}, {"zh-Hans-CN", "zh"}};
    for (const auto& [locale, language] : cases)
        EXPECT_EQ(WhisperTranscriber::language(locale), language) << locale;
}

}  // namespace
}  // namespace quillmere
