/*
 * Runs the voice activity detector on audio files in a temporary folder and compares its ranges
 * with what the audio is known to hold. One case uses synthesized sentences with known positions,
 * one uses audio without speech and expects an empty result, and one expects a missing file to
 * surface as an EngineError. Each case builds its own folder and detector, so they share no state
 * and can run in any order.
 */
#include "QuillmerePipeline/Engines/VoiceActivityDetector.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipelineTests/Engines/SpeechScenes.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::TempDir;

void requireSpeechTools() {
    if (!testing::speechToolsAvailable()) {
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "espeak-ng and sox are needed";
        GTEST_SKIP() << "espeak-ng or sox missing";
    }
}

TEST(VoiceActivityDetectorTests, FindsEachSentenceBetweenSilences) {
    requireSpeechTools();
    TempDir dir("quillmere-vad");
    const auto scene =
        testing::makeScene(dir / "scene.wav",
                           {{1.0, "Hello there, this is the first sentence of the test."},
                            {3.0, "And after a long silence, here is another one.", "en+f3"},
                            {2.5, "Short.", "en+m3"}},
                           1.5);
    VoiceActivityDetector detector;
    const auto found = detector.detect(scene.wav);
    // Must stop the test on a mismatch, because the loop uses found's index on scene.speech and a
    // surplus range would read past its end.
    ASSERT_EQ(found.size(), scene.speech.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        // Either edge may miss by 0.3 in both directions, so an expected lower of 1.0 accepts 0.7
        // to 1.3.
        EXPECT_NEAR(found[i].lower, scene.speech[i].lower, 0.3);
        EXPECT_NEAR(found[i].upper, scene.speech[i].upper, 0.3);
    }
}

TEST(VoiceActivityDetectorTests, SilenceAndFaintNoiseHoldNoSpeech) {
    TempDir dir("quillmere-vad");
    // The fixed seed gives the same noise on every run with one standard library, so a failure can
    // be repeated.
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    std::vector<float> faint(16000 * 5);
    for (auto& s : faint)
        s = noise(random);
    struct Case {
        const char* name;
        std::vector<float> samples;
    };
    // The last case is far above the noise in level but lasts only 100 / 16000 s = 6.25 ms.
    const Case cases[] = {
        {"digital silence", std::vector<float>(16000 * 5, 0.0f)},
        {"faint noise", faint},
        {"too short for a frame", std::vector<float>(100, 0.3f)},
    };
    // One detector serves all three inputs, so a result left over from an earlier call would show
    // up here.
    VoiceActivityDetector detector;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / "quiet.wav";
        testing::writeWav(file, c.samples, 16000, 1);
        EXPECT_TRUE(detector.detect(file).empty());
    }
}

TEST(VoiceActivityDetectorTests, UnreadableFileIsAnAudioError) {
    TempDir dir("quillmere-vad");
    VoiceActivityDetector detector;
    try {
        detector.detect(dir / "missing.m4a");
        // Reached only if detect returns; an exception of another type passes the handler and
        // GoogleTest reports it as a failure.
        ADD_FAILURE() << "no error";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::audio);
    }
}

}  // namespace
}  // namespace quillmere
