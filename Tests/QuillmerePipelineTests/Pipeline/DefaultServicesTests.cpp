// The pipeline as the application makes it: default settings and the real detector and engines,
// over a chunk of real human speech and a silent one.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Audio/AudioStitcher.hpp"
#include "QuillmerePipeline/Pipeline/Pipeline.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

namespace fs = std::filesystem;

namespace quillmere::testing {
namespace {

/// Lower-case words without punctuation.
std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text + " ") {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || u >= 0x80 || c == '\'') {
            word += static_cast<char>(std::tolower(u));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

/// How many words of `expected` were heard, in order (longest common subsequence).
std::size_t wordsHeard(const std::vector<std::string>& heard,
                       const std::vector<std::string>& expected) {
    std::vector<std::vector<std::size_t>> t(heard.size() + 1,
                                            std::vector<std::size_t>(expected.size() + 1, 0));
    for (std::size_t i = 1; i <= heard.size(); ++i)
        for (std::size_t j = 1; j <= expected.size(); ++j)
            t[i][j] = heard[i - 1] == expected[j - 1] ? t[i - 1][j - 1] + 1
                                                      : std::max(t[i - 1][j], t[i][j - 1]);
    return t[heard.size()][expected.size()];
}

class DefaultServicesTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::is_regular_file(realSpeechRecording())) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << "the real recording is missing: " << realSpeechRecording();
            GTEST_SKIP() << "the real recording is missing (run scripts/setup): "
                         << realSpeechRecording();
        }
    }

    /// Registers a chunk of `source` whose file is `file` converted to AAC, as a recorder
    /// delivers it, long enough ago that its conversation is over.
    std::int64_t addChunk(const std::string& source, const fs::path& file) {
        const std::string path = "chunks/" + source + ".m4a";
        fs::create_directories(library.paths().audio() / "chunks");
        AudioArchiver::convertToAAC(file, library.paths().audio() / path);
        const double duration = AudioStitcher::duration(library.paths().audio() / path);
        return *library.store().insertChunk(std::nullopt, source, Date::now().adding(-5000), 1,
                                            duration, 0.5, path);
    }

    Chunk chunk(std::int64_t id) { return library.store().chunks({id}).at(0); }

    std::vector<Recording> alwaysOnRecordings() {
        std::vector<Recording> found;
        for (const auto& row :
             library.db().query("SELECT * FROM recordings WHERE original_name LIKE '常時録音_%'"))
            found.push_back(Recording::fromRow(row));
        return found;
    }

    /// Runs the pipeline with nothing but the defaults.
    void runDefaultPipeline() {
        Pipeline pipeline(library.shared());
        pipeline.runUntilIdle();
    }

    TestLibrary library;
};

TEST_F(DefaultServicesTests, RealSpeechInTheDefaultLocaleBecomesARecordingAndSilenceIsRetired) {
    // The defaults: ja-JP, the system speech engine without its language data, no Whisper model.
    ASSERT_EQ(library.store().loadSettings().locale, "ja-JP");
    TempDir dir;
    writeWav(dir / "silence.wav", std::vector<float>(16000 * 30, 0.0f), 16000, 1);
    const auto spoken = addChunk("書斎", realSpeechRecording());
    const auto silent = addChunk("居間", dir / "silence.wav");

    runDefaultPipeline();

    const auto speech = chunk(spoken);
    EXPECT_EQ(speech.stage, Chunk::Stage::used);
    EXPECT_FALSE(speech.speech.empty());
    const auto recordings = alwaysOnRecordings();
    ASSERT_EQ(recordings.size(), 1u);
    const auto& recording = recordings.front();
    EXPECT_EQ(recording.source, "書斎");
    // Its transcription could not run in Japanese, so it stays as a failure to retry, with its
    // audio: nothing of the speech is lost.
    ASSERT_TRUE(recording.audioPath);
    EXPECT_TRUE(fs::is_regular_file(library.paths().audio() / *recording.audioPath));

    const auto quiet = chunk(silent);
    EXPECT_EQ(quiet.stage, Chunk::Stage::silent);
    EXPECT_TRUE(quiet.speech.empty());
    EXPECT_FALSE(fs::exists(library.paths().audio() / "chunks" / "居間.m4a"));
}

TEST_F(DefaultServicesTests, RealSpeechInAmericanEnglishIsTranscribedWithoutADownload) {
    auto settings = library.store().loadSettings();
    settings.locale = "en-US";
    library.store().saveSettings(settings);
    addChunk("書斎", realSpeechRecording());

    runDefaultPipeline();

    const auto recordings = alwaysOnRecordings();
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_FALSE(recordings.front().isFailed()) << recordings.front().error.value_or("");
    const auto conversation = library.db().query(
        "SELECT conversation_id AS id FROM conversation_recordings WHERE recording_id = ?",
        {recordings.front().id});
    ASSERT_EQ(conversation.size(), 1u);
    std::string text;
    for (const auto& segment :
         library.store().segments(*conversation.front().int_("id"), std::string("apple")))
        text += segment.text + " ";
    EXPECT_GE(wordsHeard(wordsOf(text), realSpeechWords()), 12u) << text;
}

}  // namespace
}  // namespace quillmere::testing
