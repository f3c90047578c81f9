// The conditions the diarizer is judged under must be what they claim: a filter removes what
// lies beyond its corner, noise sits at the asked ratio below the speech, an echo decays in the
// asked time, a level change is as large as asked, and a codec gives back the sound it was
// given, aligned and as long, through the band it really keeps.

#include "Support/SoundConditions.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::Sound;

constexpr double rate = testing::soundRate;

Sound tone(double hz, double seconds = 2) {
    Sound s(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / rate));
    return s;
}

/// Power in dB of the sound after its first half second, where a filter has settled.
double settledDecibels(const Sound& s) {
    const Sound tail(s.begin() + static_cast<std::ptrdiff_t>(rate / 2), s.end());
    return 10 * std::log10(std::max(testing::power(tail), 1e-30));
}

TEST(SoundConditionsTests, FiltersKeepTheirBandAndRemoveWhatLiesBeyondTheCorner) {
    struct Case {
        const char* name;
        bool high;
        double corner, passed, stopped;
        double leastStopDecibels;  // fourth order: 24 dB an octave
    };
    const Case cases[] = {
        {"a headset's high-pass at 300 Hz", true, 300, 1200, 75, 40},
        {"the lowest high-pass, 50 Hz", true, 50, 400, 12.5, 40},
        {"the highest high-pass, 400 Hz", true, 400, 1600, 100, 40},
        {"a telephone's low-pass at 3.4 kHz", false, 3400, 850, 6800, 20},
        {"the lowest low-pass, 3 kHz", false, 3000, 750, 7000, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto filter = [&](const Sound& s) {
            return c.high ? testing::highPass(s, c.corner) : testing::lowPass(s, c.corner);
        };
        const auto pass = tone(c.passed), stop = tone(c.stopped);
        EXPECT_NEAR(settledDecibels(filter(pass)), settledDecibels(pass), 0.5);
        EXPECT_LT(settledDecibels(filter(stop)), settledDecibels(stop) - c.leastStopDecibels);
        // At the corner itself a Butterworth filter passes half the power.
        EXPECT_NEAR(settledDecibels(filter(tone(c.corner))), settledDecibels(tone(c.corner)) - 3,
                    0.5);
    }
}

TEST(SoundConditionsTests, NoiseIsAddedAtTheRatioAskedBelowTheSpeech) {
    const auto speech = tone(440, 3);
    const double speechPower = testing::power(speech);
    const testing::Noise kinds[] = {testing::Noise::white, testing::Noise::pink,
                                    testing::Noise::brown, testing::Noise::hum50,
                                    testing::Noise::hum60, testing::Noise::fan};
    for (const auto kind : kinds)
        for (const double snr : {0.0, 7.5, 30.0}) {
            SCOPED_TRACE(std::string(testing::name(kind)) + " at " + std::to_string(snr) + " dB");
            const auto n = testing::noise(kind, speech.size(), 11);
            EXPECT_NEAR(testing::power(n), 1.0, 1e-3);
            const auto mixed = testing::withNoise(speech, speechPower, n, snr);
            ASSERT_EQ(mixed.size(), speech.size());
            Sound added(mixed.size());
            for (std::size_t i = 0; i < mixed.size(); ++i)
                added[i] = mixed[i] - speech[i];
            EXPECT_NEAR(10 * std::log10(speechPower / testing::power(added)), snr, 0.05);
        }
}

TEST(SoundConditionsTests, NoisesHaveTheirColour) {
    // Power in the octave 500–1000 Hz against the octave 2–4 kHz, two octaves up: white noise
    // gains 3 dB an octave (twice the band), pink keeps the same power in every octave, brown
    // loses 3 dB an octave; a hum lies below 1 kHz.
    auto band = [](const Sound& s, double low, double high) {
        return testing::power(testing::lowPass(testing::highPass(s, low), high));
    };
    struct Case {
        testing::Noise kind;
        double lowOctaveAboveHigh;  // dB, the octave 500–1000 Hz over the octave 2–4 kHz
        double tolerance;
    };
    const Case cases[] = {{testing::Noise::white, -6, 1.5},
                          {testing::Noise::pink, 0, 1.5},
                          {testing::Noise::brown, 6, 1.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::name(c.kind));
        const auto n = testing::noise(c.kind, static_cast<std::size_t>(10 * rate), 5);
        EXPECT_NEAR(10 * std::log10(band(n, 500, 1000) / band(n, 2000, 4000)), c.lowOctaveAboveHigh,
                    c.tolerance);
    }
    for (const auto hum : {testing::Noise::hum50, testing::Noise::hum60}) {
        SCOPED_TRACE(testing::name(hum));
        const auto n = testing::noise(hum, static_cast<std::size_t>(5 * rate), 5);
        EXPECT_GT(testing::power(testing::lowPass(n, 1100)), 0.95 * testing::power(n));
    }
    // Two seeds give two different noises, one seed the same one.
    EXPECT_EQ(testing::noise(testing::Noise::fan, 1000, 3),
              testing::noise(testing::Noise::fan, 1000, 3));
    EXPECT_NE(testing::noise(testing::Noise::fan, 1000, 3),
              testing::noise(testing::Noise::fan, 1000, 4));
}

/// The decay time of an impulse response by Schroeder's backward integration: the time the
/// integrated energy takes from -5 to -25 dB, times three.
double measuredRt60(const Sound& impulse) {
    std::vector<double> remaining(impulse.size() + 1, 0.0);
    for (std::size_t i = impulse.size(); i-- > 0;)
        remaining[i] = remaining[i + 1] + static_cast<double>(impulse[i]) * impulse[i];
    auto when = [&](double decibels) {
        for (std::size_t i = 0; i < impulse.size(); ++i)
            if (10 * std::log10(remaining[i] / remaining[0]) <= decibels)
                return static_cast<double>(i) / rate;
        return static_cast<double>(impulse.size()) / rate;
    };
    return 3 * (when(-25) - when(-5));
}

TEST(SoundConditionsTests, RoomEchoDecaysInTheTimeAsked) {
    for (const double rt60 : {0.2, 0.45, 0.8}) {
        SCOPED_TRACE(rt60);
        const auto impulse = testing::roomImpulse(rt60, 9);
        EXPECT_NEAR(testing::power(impulse) * static_cast<double>(impulse.size()), 1.0, 1e-3);
        EXPECT_NEAR(measuredRt60(impulse), rt60, 0.1 * rt60);
    }
}

TEST(SoundConditionsTests, EchoIsTheConvolutionWithTheRoomAcrossEveryBlock) {
    // Sound three times as long as the transform's blocks, checked against the convolution
    // written out: a block boundary that lost or doubled the echo shows there.
    const auto impulse = testing::roomImpulse(0.2, 2);
    const auto sound = testing::noise(testing::Noise::white, 40000, 8);
    const auto heard = testing::reverberated(sound, impulse);
    ASSERT_EQ(heard.size(), sound.size());
    double worst = 0;
    for (std::size_t n = 0; n < sound.size(); n += 7) {
        double expected = 0;
        for (std::size_t k = 0; k < impulse.size() && k <= n; ++k)
            expected += static_cast<double>(impulse[k]) * sound[n - k];
        worst = std::max(worst, std::abs(expected - heard[n]));
    }
    EXPECT_LT(worst, 1e-3);
}

TEST(SoundConditionsTests, LevelChangesAreAsLargeAsAsked) {
    const auto s = tone(500, 4);
    struct Case {
        const char* name;
        double decibels;
    };
    const Case cases[] = {{"20 dB louder", 20}, {"20 dB quieter", -20}, {"unchanged", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto changed = testing::withLevel(s, [&](double) { return c.decibels; });
        EXPECT_NEAR(10 * std::log10(testing::power(changed) / testing::power(s)), c.decibels, 0.01);
    }
    // A ramp from -20 to +20 dB over the sound: its first second is quiet, its last loud.
    const auto ramp = testing::withLevel(s, [](double t) { return -20 + 10 * t; });
    const Sound first(ramp.begin(), ramp.begin() + static_cast<std::ptrdiff_t>(rate));
    const Sound last(ramp.end() - static_cast<std::ptrdiff_t>(rate), ramp.end());
    EXPECT_NEAR(10 * std::log10(testing::power(last) / testing::power(first)), 30, 0.5);
}

/// The lag (in samples, within ±`most`) at which `b` best matches `a`.
int bestLag(const Sound& a, const Sound& b, int most) {
    int best = 0;
    double bestScore = -1e300;
    for (int lag = -most; lag <= most; ++lag) {
        double score = 0;
        for (std::size_t i = static_cast<std::size_t>(most); i + most < a.size(); ++i)
            score +=
                static_cast<double>(a[i]) * b[static_cast<std::size_t>(static_cast<int>(i) + lag)];
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

double correlation(const Sound& a, const Sound& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return ab / std::sqrt(std::max(aa * bb, 1e-30));
}

TEST(SoundConditionsTests, CodecsGiveBackTheSoundAlignedAndThroughTheirBand) {
    if (!testing::ffmpegAvailable() || !testing::speechToolsAvailable())
        GTEST_SKIP() << "ffmpeg, espeak-ng or sox is missing (scripts/setup installs them)";
    testing::TempDir dir{"quillmere-sound-conditions"};
    testing::speak("The quarterly figures came in on Monday, and nobody expected them to look "
                   "this good after such a difficult winter.",
                   dir / "speech.wav");
    const auto speech = SpeechAudio(dir / "speech.wav").readAll();
    // A high tone beside the speech shows whether the codec keeps more than the telephone's band.
    Sound probe(speech.size());
    for (std::size_t i = 0; i < probe.size(); ++i)
        probe[i] = static_cast<float>(0.05 * std::sin(2 * std::numbers::pi * 5500 * i / rate));
    Sound mixed(speech.size());
    for (std::size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = speech[i] + probe[i];
    struct Case {
        testing::Codec codec;
        int kilobits;
        double leastCorrelation;
    };
    const Case cases[] = {{testing::Codec::mulaw, 64, 0.95},
                          {testing::Codec::alaw, 64, 0.95},
                          {testing::Codec::gsm, 13, 0.6},
                          {testing::Codec::aac, 24, 0.9},
                          {testing::Codec::opus, 12, 0.6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::name(c.codec));
        const auto back = testing::throughCodec(mixed, c.codec, c.kilobits, dir.path(), "round");
        ASSERT_EQ(back.size(), mixed.size());
        EXPECT_LE(std::abs(bestLag(mixed, back, 160)), 16);
        const auto speechBack = testing::lowPass(back, 3800);
        EXPECT_GT(correlation(testing::lowPass(speech, 3800), speechBack), c.leastCorrelation);
        // The probe above 5 kHz: gone through an 8 kHz codec.
        const double high = testing::power(testing::highPass(back, 5000));
        if (testing::narrowband(c.codec)) {
            EXPECT_LT(high, 0.01 * testing::power(probe));
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "round.wav"));
    }
}

}  // namespace
}  // namespace quillmere
