/*
 * Checks that a mains hum is found in a sound and notched out, and that sounds without one are
 * left alone. A search over a whole sound gives either nothing or a remover that knows the mains
 * frequency and the harmonics found. That remover then works on samples in place and carries
 * filter state from call to call, so the tests copy it before use wherever two runs must start
 * alike.
 */
#include "QuillmerePipeline/Speakers/MainsHum.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "QuillmerePipelineTests/Speakers/RealVoices.hpp"
#include "Support/NoSpeechSounds.hpp"
#include "Support/SoundConditions.hpp"
#include "Support/SpeechFixtures.hpp"

namespace quillmere::diarization {
namespace {

using testing::Sound;

// An integer, so that it can count samples: 20 * rate is 320000 samples and rate / 2 is 8000.
constexpr std::size_t rate = 16000;

/// The power of the sound after its first half second, where the notches have settled.
double settledPower(const Sound& sound) {
    // The sound has to be at least half a second long, or the start would lie beyond its end.
    return testing::power(Sound(sound.begin() + rate / 2, sound.end()));
}

// For ratios of power, not of amplitude: -25 dB leaves about 0.3 % of the power, and 0.5 dB is a
// change of about 12 %.
double decibels(double ratio) { return 10 * std::log10(ratio); }

TEST(MainsHumTests, AHumOfEitherMainsIsFoundUnderAsLoudANoiseAndTakenOutWithoutIt) {
    struct Case {
        testing::Noise hum;
        double mains;
        testing::Noise under;
        double highPass;  // Hz, 0 for none: a line's or a headset's lower edge
    };
    // The last case weakens the 50 Hz fundamental and its harmonics up to 250 Hz, so the hum has
    // to be recognised mainly by those from 300 Hz up.
    const Case cases[] = {{testing::Noise::hum50, 50, testing::Noise::pink, 0},
                          {testing::Noise::hum60, 60, testing::Noise::pink, 0},
                          {testing::Noise::hum50, 50, testing::Noise::white, 0},
                          {testing::Noise::hum60, 60, testing::Noise::brown, 0},
                          {testing::Noise::hum50, 50, testing::Noise::pink, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(testing::name(c.hum)) + " under " + testing::name(c.under) +
                     (c.highPass > 0 ? ", high-passed" : ""));
        auto hum = testing::noise(c.hum, 20 * rate, 3);
        if (c.highPass > 0) {
            // As loud as before: what is left of the hum is as loud as the noise.
            hum = testing::highPass(hum, c.highPass);
            // Dividing by the root of the power brings the power to one: a power of 0.25 gives a
            // scale of 2, and 0.25 times 2 squared is 1.
            const auto scale = static_cast<float>(1 / std::sqrt(testing::power(hum)));
            for (auto& v : hum)
                v *= scale;
        }
        const auto under = testing::noise(c.under, 20 * rate, 4);
        Sound both(hum.size());
        for (std::size_t i = 0; i < both.size(); ++i)
            both[i] = 0.05f * (hum[i] + under[i]);
        const auto found = MainsHum::find(both.data(), both.size());
        // Stops the test here when nothing was found, as the lines below dereference the result.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->mains(), c.mains);
        EXPECT_GE(found->harmonics().size(), 10u);
        // The notches are linear: what they leave of each part is measured on its own.
        auto humLeft = hum, underLeft = under;
        // Each part gets a remover of its own, since one used for both would start on the noise
        // with the state the hum left in it. The sounds are copied too, because the originals are
        // needed for the ratios.
        auto forHum = *found, forUnder = *found;
        forHum.remove(humLeft);
        forUnder.remove(underLeft);
        EXPECT_LT(decibels(settledPower(humLeft) / settledPower(hum)), -25);
        EXPECT_NEAR(decibels(settledPower(underLeft) / settledPower(under)), 0, 0.5);
    }
}

TEST(MainsHumTests, TheNotchesKeepTheirStateFromBlockToBlock) {
    const auto hum = testing::noise(testing::Noise::hum50, 20 * rate, 5);
    auto whole = *MainsHum::find(hum.data(), hum.size());
    // Copied before the first use, so that both start from the same state.
    auto blocks = whole;
    auto once = hum, inBlocks = hum;
    whole.remove(once);
    // The block length does not divide the sound: 259 blocks of 1234 samples leave a last one of
    // 394, which the minimum keeps inside the buffer. The results must then match sample for
    // sample.
    for (std::size_t at = 0; at < inBlocks.size(); at += 1234)
        blocks.remove(inBlocks.data() + at, std::min<std::size_t>(1234, inBlocks.size() - at));
    EXPECT_EQ(once, inBlocks);
}

TEST(MainsHumTests, SoundWithoutAHumHasNone) {
    struct Case {
        std::string name;
        Sound sound;
    };
    std::vector<Case> cases;
    for (const auto noise :
         {testing::Noise::white, testing::Noise::pink, testing::Noise::brown, testing::Noise::fan})
        cases.push_back({testing::name(noise), testing::noise(noise, 20 * rate, 6)});
    // Music holds steady pitches with harmonics, which come close to what a hum looks like; eight
    // seeds for each kind make 32 different pieces.
    for (const auto kind : {testing::NoSpeech::chords, testing::NoSpeech::melody,
                            testing::NoSpeech::drums, testing::NoSpeech::band})
        for (std::uint64_t seed = 7; seed < 15; ++seed)
            cases.push_back({std::string(testing::name(kind)) + ", seed " + std::to_string(seed),
                             testing::noSpeech(kind, 20, seed)});
    // 600 Hz is 12 times 50 and 10 times 60.
    Sound tone(20 * rate);  // one steady line on a harmonic of both mains is no hum
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.1f * static_cast<float>(std::sin(2 * M_PI * 600.0 * i / rate));
    cases.push_back({"a tone at 600 Hz", tone});
    cases.push_back(
        {"under a second of hum", Sound(testing::noise(testing::Noise::hum50, rate / 2, 8))});
    // Without clips the case is left out, which also keeps the remainder below from dividing by
    // zero.
    if (const auto clips = testing::alsaVoiceClips(); !clips.empty()) {
        Sound voice;
        for (std::size_t k = 0; voice.size() < 20 * rate; ++k) {
            const auto said = testing::trimmedSound(clips[k % clips.size()]);
            voice.insert(voice.end(), said.begin(), said.end());
        }
        cases.push_back({"a real voice", voice});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = MainsHum::find(c.sound.data(), c.sound.size());
        // The message is put together only when the expectation fails, which is when there is a
        // result to dereference.
        EXPECT_FALSE(found) << found->mains() << " Hz, " << found->harmonics().size()
                            << " harmonics";
    }
}

TEST(MainsHumTests, TheHumOfAnOldRealRecordingIsFound) {
    testing::requireRealVoices(false);
    // A skip or a fatal failure inside the helper returns from the helper alone, so the test has
    // to leave by itself.
    if (IsSkipped() || HasFatalFailure())
        return;
    // The whisper.cpp sample, recorded in 1961 on a 60 Hz grid, carries its hum under the voice.
    Sound voice;
    const auto said = testing::trimmedSound(testing::realSpeechRecording());
    // The recording is repeated whole until there are at least 20 s, so the sound may run somewhat
    // longer.
    while (voice.size() < 20 * rate)
        voice.insert(voice.end(), said.begin(), said.end());
    const auto found = MainsHum::find(voice.data(), voice.size());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mains(), 60);
    // Fewer harmonics are asked for than the ten of the generated hums, since here the voice lies
    // over them.
    EXPECT_GE(found->harmonics().size(), 3u);
}

}  // namespace
}  // namespace quillmere::diarization
