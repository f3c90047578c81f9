// A recording in which nobody speaks shows no speaker: music-like chords and melodies, drums and a
// band of all instruments together, the steady noises of a room and a line (brown noise's rumble
// among them), hiss and silence, as the conditions evaluation makes them; while a real voice
// heard as long and as loud keeps its speaker.

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipelineTests/Speakers/RealVoices.hpp"
#include "Support/NoSpeechSounds.hpp"
#include "Support/SoundConditions.hpp"
#include "Support/SpeechFixtures.hpp"

namespace quillmere {
namespace {

constexpr double seconds = 60;

std::set<std::string> speakersOf(const std::vector<float>& sound) {
    std::set<std::string> speakers;
    for (const auto& s : ClassicDiarizer().process(sound, {}).segments)
        speakers.insert(s.speaker);
    return speakers;
}

TEST(NoSpeechDiarizerTests, RecordingsWithoutSpeechShowNoSpeaker) {
    const testing::NoSpeech kinds[] = {
        testing::NoSpeech::chords, testing::NoSpeech::melody, testing::NoSpeech::drums,
        testing::NoSpeech::band,   testing::NoSpeech::pink,   testing::NoSpeech::brown,
        testing::NoSpeech::white,  testing::NoSpeech::hum,    testing::NoSpeech::fan,
        testing::NoSpeech::hiss,   testing::NoSpeech::silence};
    for (const auto kind : kinds)
        for (const std::uint64_t seed : {1u, 2u}) {
            SCOPED_TRACE(std::string(testing::name(kind)) + ", seed " + std::to_string(seed));
            const auto speakers = speakersOf(testing::noSpeech(kind, seconds, seed));
            EXPECT_TRUE(speakers.empty()) << speakers.size() << " speakers";
        }
}

TEST(NoSpeechDiarizerTests, ARealVoiceAsLongAndAsLoudKeepsItsSpeaker) {
    testing::requireRealVoices(false);
    if (IsSkipped() || HasFatalFailure())
        return;
    // The one real recording, said again and again with a breath between, at the level of the
    // music.
    constexpr double rms = 0.1;
    const auto said = testing::trimmedSound(testing::realSpeechRecording());
    testing::Sound voice;
    while (static_cast<double>(voice.size()) < seconds * 16000) {
        voice.insert(voice.end(), said.begin(), said.end());
        voice.resize(voice.size() + 8000, 0.0f);  // 0.5 s
    }
    const auto scale = static_cast<float>(rms / std::sqrt(testing::power(said)));
    for (auto& v : voice)
        v = std::clamp(v * scale, -1.0f, 1.0f);
    EXPECT_EQ(speakersOf(voice).size(), 1u);
    // And under white noise nearly as loud as itself, which fills its breaths and hides most of
    // its pitch.
    const auto noisy = testing::withNoise(
        voice, rms * rms, testing::noise(testing::Noise::white, voice.size(), 7), 1);
    EXPECT_EQ(speakersOf(noisy).size(), 1u);
}

TEST(NoSpeechDiarizerTests, AVoiceUnderAHumAsLoudAsItIsHeardOnlyWhereItSpeaks) {
    testing::requireRealVoices(false);
    if (IsSkipped() || HasFatalFailure())
        return;
    // The real recording said again and again, two seconds of quiet between, under a
    // transformer's hum as loud as the voice: the detector hears a hum that loud as speech
    // throughout, and the pauses vanish into one long turn, unless the hum is taken out first.
    const auto said = testing::trimmedSound(testing::realSpeechRecording());
    constexpr int times = 5;
    testing::Sound voice;
    for (int i = 0; i < times; ++i) {
        voice.resize(voice.size() + 32000, 0.0f);
        voice.insert(voice.end(), said.begin(), said.end());
    }
    const auto hummed = testing::withNoise(
        voice, testing::power(said), testing::noise(testing::Noise::hum50, voice.size(), 9), 0);
    const auto segments = ClassicDiarizer().process(hummed, {}).segments;
    std::set<std::string> speakers;
    for (const auto& s : segments)
        speakers.insert(s.speaker);
    EXPECT_EQ(speakers.size(), 1u);
    // No segment reaches into the middle of a pause.
    const double each = static_cast<double>(said.size() + 32000) / 16000;
    for (int i = 0; i < times; ++i)
        for (const auto& s : segments) {
            const double pause = i * each + 1;
            EXPECT_FALSE(s.start < pause && pause < s.end) << s.start << "–" << s.end;
        }
}

}  // namespace
}  // namespace quillmere
