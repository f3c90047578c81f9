#include "QuillmerePipeline/Speakers/SteadySound.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace quillmere::diarization {
namespace {

/// The moments of `frames` frames whose log power spreads by `loudnessSpread` (nats) and of which
/// `pitched` have a pitch spreading by `pitchSpread` (nats of frequency) around 150 Hz.
Moments sound(double frames, double loudnessSpread, double pitched, double pitchSpread) {
    Moments m;
    m.count = frames;
    const double loudness = -3;
    m.loudnessSum = frames * loudness;
    m.loudnessSquares = frames * (loudness * loudness + loudnessSpread * loudnessSpread);
    const double pitch = 5.01;  // log 150 Hz
    m.pitchCount = pitched;
    m.pitchSum = pitched * pitch;
    m.pitchSquares = pitched * (pitch * pitch + pitchSpread * pitchSpread);
    return m;
}

TEST(SteadySoundTests, SteadySoundWithoutAPitchOrWithAHeldOneIsNoVoice) {
    struct Case {
        const char* name;
        Moments moments;
        bool voiced;
    };
    const Case cases[] = {
        {"speech: level and pitch moving", sound(500, 1.2, 350, 0.1), true},
        {"pink noise: steady level, a period in under half the frames", sound(500, 0.5, 230, 0.2),
         false},
        {"a hum: steady level, hardly a period", sound(500, 0.2, 10, 0.3), false},
        {"steady level, pitched in 60 % of frames", sound(500, 0.5, 300, 0.1), false},
        {"a compressed voice: steady level, pitched in 90 % of frames", sound(500, 0.5, 450, 0.1),
         true},
        {"a compressed voice whose pauses have no pitch: pitched in 70 % of frames",
         sound(500, 0.5, 350, 0.1), true},
        {"level just moving enough to be speech", sound(500, 0.8, 100, 0.1), true},
        {"a tone: moving level, a pitch held within a sixtieth of a semitone",
         sound(500, 1.2, 480, 0.005), false},
        {"a moving level with a pitch moving a little more than that", sound(500, 1.2, 480, 0.02),
         true},
        {"too few pitched frames to judge the pitch", sound(500, 1.2, 15, 0.0), true},
        {"too few frames to judge at all", sound(15, 0.1, 0, 0.0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(voiced(c.moments), c.voiced);
    }
}

/// `frames` frames of unit variance in every coefficient around `centre` in the first, whose
/// frames 100 ms apart lie `flux` of twice that variance apart (1 when unrelated), with the
/// level and pitch of speech.
Moments moving(double frames, double flux, double centre = 0) {
    Moments m = sound(frames, 1.2, frames * 0.7, 0.1);
    for (std::size_t k = 0; k < dimension; ++k)
        m.sum[k] = k == 0 ? frames * centre : 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < dimension; ++i)
        for (std::size_t j = i; j < dimension; ++j, ++at)
            m.products[at] = i == j ? frames * (1 + (i == 0 ? centre * centre : 0)) : 0;
    m.fluxCount = frames - 10;
    m.fluxSum = m.fluxCount * flux * 2 * static_cast<double>(dimension);
    return m;
}

TEST(SteadySoundTests, SoundHeldFromOneTenthOfASecondToTheNextIsMusicNotAVoice) {
    struct Case {
        const char* name;
        Moments moments;
        bool voiced;
    };
    const Case cases[] = {
        {"speech: frames 100 ms apart as unlike as any two", moving(2000, 0.95), true},
        {"speech in a ringing room", moving(2000, 0.6), true},
        {"chords: each held for its note", moving(2000, 0.3), false},
        {"just under the line", moving(2000, heldSound - 0.01), false},
        {"just over it", moving(2000, heldSound + 0.01), true},
        {"too few frames measured to say", [] {
             auto m = moving(2000, 0.3);
             m.fluxSum *= 30 / m.fluxCount;
             m.fluxCount = 30;
             return m;
         }(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(voiced(c.moments), c.voiced);
    }
}

/// `moving` sound whose speech band's loudness spreads by `depth` (nats) over `seconds`, its
/// correlation falling from 1 to 0 within 90 ms as speech's does, and `beat` both 0.6 s and
/// 1.2 s on (`once`: only 0.6 s on, as a voice happens to).
Moments modulated(double flux, double depth, double beat, double seconds = 60, bool once = false) {
    Moments m = moving(6000, flux);
    auto& modulation = m.modulation;
    const std::size_t beatLag =
        static_cast<std::size_t>(0.6 * framesPerSecond) / Modulation::lagStep;
    modulation.frames = static_cast<float>(seconds * framesPerSecond);
    const float squares = modulation.frames * static_cast<float>(depth * depth);
    for (std::size_t k = 0; k < Modulation::lags; ++k) {
        modulation.squares[k] = squares;
        const double at = static_cast<double>(k * Modulation::lagStep) / framesPerSecond;
        double r = at < 0.09 ? 1 - at / 0.09 : 0;
        if (k == beatLag || (k == 2 * beatLag && !once))
            r = beat;
        modulation.products[k] = static_cast<float>(r) * squares;
    }
    return m;
}

TEST(SteadySoundTests, SoundWithoutTheRiseAndFallOfSyllablesIsNoVoice) {
    struct Case {
        const char* name;
        Moments moments;
        bool voiced;
    };
    const Case cases[] = {
        {"speech", modulated(0.9, 2.3, 0.1), true},
        {"speech under noise that fills its pauses", modulated(0.85, 0.9, 0.1), true},
        {"speech in a ringing room", modulated(0.6, 1.3, 0.1), true},
        {"a voice that happens to repeat itself once", modulated(0.9, 2.3, 0.7, 60, true), true},
        {"brown noise: its speech band hardly moves", modulated(1.0, 0.27, 0.0), false},
        {"just under the steadiest syllables", modulated(1.0, shallowestSyllables - 0.01, 0.0),
         false},
        {"drums: a beat repeating", modulated(0.72, 2.8, 0.8), false},
        {"just over the beat's line", modulated(0.72, 2.3, steadyBeat + 0.01), false},
        {"just under it", modulated(0.72, 2.3, steadyBeat - 0.01), true},
        {"words of one length in a steady cadence: each beat other sounds",
         modulated(0.9, 3.0, 0.6), true},
        {"a beat whose sounds move on just less than speech's",
         modulated(beatenSound - 0.01, 2.8, 0.8), false},
        {"a band: shallow and held", modulated(0.5, 1.0, 0.2), false},
        {"shallow but moving on as speech does", modulated(heldForMusic + 0.01, 1.0, 0.2), true},
        {"held but deep", modulated(0.5, mutedSyllables + 0.01, 0.2), true},
        {"too few seconds to judge syllables", modulated(1.0, 0.2, 0.0, 4), true},
        {"enough to judge syllables but not a beat", modulated(0.72, 2.8, 0.8, 8), true},
        {"and a group as short without syllables", modulated(1.0, 0.2, 0.0, 8), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(voiced(c.moments), c.voiced);
    }
}

TEST(SteadySoundTests, AVoiceUnderNoiseAsLoudIsKnownByItsSyllablesThoughItsLevelAndPitchAreLost) {
    // The steady level (0.6 nats) and scarce pitch (three frames in ten) of noise, with the
    // speech band's loudness rising and falling by `depth` over `seconds`.
    auto underNoise = [](double depth, double seconds = 60) {
        Moments m = modulated(0.85, depth, 0.1, seconds);
        const Moments level = sound(m.count, 0.6, 0.3 * m.count, 0.1);
        m.loudnessSum = level.loudnessSum;
        m.loudnessSquares = level.loudnessSquares;
        m.pitchCount = level.pitchCount;
        m.pitchSum = level.pitchSum;
        m.pitchSquares = level.pitchSquares;
        return m;
    };
    struct Case {
        const char* name;
        Moments moments;
        bool voiced;
    } cases[] = {
        {"a voice under white noise 1 dB below it", underNoise(0.9), true},
        {"just over the line", underNoise(syllablesThroughNoise + 0.01), true},
        {"just under it", underNoise(syllablesThroughNoise - 0.01), false},
        {"a fan, the most moving of the steady noises", underNoise(0.41), false},
        {"too few seconds to judge its syllables", underNoise(0.9, 4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(voiced(c.moments), c.voiced);
    }
}

TEST(SteadySoundTests, AGroupOfAFewSecondsJoinsTheNoiseItIsMoreLikeThanAnyVoice) {
    // Groups 1 and 2 are music, 3 a long voice far from it; the short groups lie near one or
    // the other.
    const std::map<int, Moments> groups{
        {1, moving(3000, 0.3, 0)},   {2, moving(2000, 0.3, 0.2)}, {3, moving(3000, 0.9, 6)},
        {4, moving(300, 0.9, 0.1)},  {5, moving(300, 0.9, 5.5)},  {6, moving(1500, 0.9, 0.5)},
    };
    std::set<int> noise{1, 2};
    joinNoiseLike(groups, noise, 1.0);
    // 4: a few seconds near the music; 5: as short but near the voice; 6: near the music, but
    // with enough sound to be judged alone.
    EXPECT_EQ(noise, (std::set<int>{1, 2, 4}));

    // Without a voice of more than a few seconds, every short group is the music's.
    const std::map<int, Moments> music{
        {1, moving(3000, 0.3, 0)}, {4, moving(300, 0.9, 0.1)}, {5, moving(300, 0.9, 5.5)}};
    std::set<int> alone{1};
    joinNoiseLike(music, alone, 1.0);
    EXPECT_EQ(alone, (std::set<int>{1, 4, 5}));

    // Nothing is noise: nothing joins it.
    std::set<int> none;
    joinNoiseLike(groups, none, 1.0);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace quillmere::diarization
