#include "QuillmerePipeline/Speakers/Modulation.hpp"

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quillmere::diarization {
namespace {

/// The modulation of 30 s of a speech band whose loudness (nats) is `loudness` of the frame.
template <class F> Modulation of(F loudness) {
    std::vector<float> band(3000);
    for (std::size_t f = 0; f < band.size(); ++f)
        band[f] = static_cast<float>(loudness(f));
    Modulation m;
    // As pieces of 1.5 s of one stretch, each measured on its own and summed.
    const auto deviations = Modulation::deviations(band.data(), band.size(), 6.9f);
    for (std::size_t from = 0; from < band.size(); from += 150) {
        Modulation piece;
        piece.add(deviations, from, from + 150);
        m.add(piece);
    }
    return m;
}

TEST(ModulationTests, SyllablesBeatsAndSteadyNoiseMoveTheLoudnessApart) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    // Syllables of 120 to 350 ms, each rising and falling by 3 nats, at no steady rate.
    std::vector<double> syllables;
    std::uniform_int_distribution<int> length(12, 35);
    while (syllables.size() < 3000) {
        const int n = length(random);
        for (int i = 0; i < n; ++i)
            syllables.push_back(3 * std::sin(std::numbers::pi * i / n));
    }
    const auto speech = of([&](std::size_t f) { return syllables[f]; });
    const auto noise = of([&](std::size_t) { return jitter(random); });
    // A hit every 0.5 s that fades by 5 nats over it.
    const auto drums = of([](std::size_t f) { return -0.1 * static_cast<double>(f % 50); });
    // Loudness growing steadily by 4 nats over the 30 s: no modulation.
    const auto ramp = of([](std::size_t f) { return 4.0 * static_cast<double>(f) / 3000; });

    EXPECT_GT(speech.depth(), 0.8);
    EXPECT_LT(speech.beat(), 0.3);
    EXPECT_LT(noise.depth(), 0.25);
    EXPECT_LT(noise.beat(), 0.2);
    EXPECT_GT(drums.depth(), 1.0);
    EXPECT_GT(drums.beat(), 0.8);
    EXPECT_LT(ramp.depth(), 0.05);
    // Every correlation lies within ±1, however the products fall.
    for (const auto* m : {&speech, &noise, &drums, &ramp})
        for (std::size_t k = 0; k < Modulation::lags; ++k)
            EXPECT_LE(std::fabs(m->correlation(k)), 1.0 + 1e-6);
    EXPECT_DOUBLE_EQ(speech.correlation(0), 1.0);
}

TEST(ModulationTests, QuietPausesCountOnlyAsDeepAsTheFloor) {
    // Loud frames at 0 and a pause of a frame at -50 nats (digital silence) among them: the
    // pause counts as 6.9 below, less its share of the level of the second about it.
    std::vector<float> band(201, 0.0f);
    band[100] = -50;
    const auto d = Modulation::deviations(band.data(), band.size(), 6.9f);
    EXPECT_NEAR(d[100], -6.9 * 100 / 101, 1e-4);
    EXPECT_NEAR(d[0], 0, 1e-6);
    EXPECT_TRUE(Modulation::deviations(nullptr, 0, 6.9f).empty());
    Modulation none;
    EXPECT_EQ(none.depth(), 0);
    EXPECT_EQ(none.correlation(3), 0);
}

}  // namespace
}  // namespace quillmere::diarization
