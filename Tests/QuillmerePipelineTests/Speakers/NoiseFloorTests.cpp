#include "QuillmerePipeline/Speakers/NoiseFloor.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Speakers/Levels.hpp"

namespace quillmere::diarization {
namespace {

/// Levels in dB, as the diarizer keeps them per frame (0 is digital silence).
std::uint8_t at(double decibels) {
    return Levels::of(static_cast<float>(decibels * std::log(10.0) / 10));
}

double decibels(float level) { return level * 10 / std::log(10.0); }

TEST(NoiseFloorTests, SteadyPausesAreTheNoiseAndPausesThatDieAwayAreNot) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> levels;
        double floor;  // dB
    };
    // Speech at -20 dB half the time, the rest as each case has it.
    auto speechAnd = [](const std::vector<double>& pauses) {
        std::vector<std::uint8_t> levels(pauses.size(), at(-20));
        for (const double p : pauses)
            levels.push_back(p > -200 ? at(p) : std::uint8_t{0});
        return levels;
    };
    std::vector<double> steady, echo, steadyAndMuted;
    for (int i = 0; i < 1000; ++i) {
        steady.push_back(-50 + (i % 5) - 2.0);  // noise within ±2 dB
        // Tails from 5 to 35 dB below the speech, and the room's own floor at -90 dB.
        echo.push_back(i < 200 ? -90 : -25 - 30.0 * (i - 200) / 800);
        steadyAndMuted.push_back(i % 5 == 0 ? -300 : -50 + (i % 5) - 2.0);
    }
    const Case cases[] = {
        {"steady noise", speechAnd(steady), -50},
        // The quietest fifth of all frames reads the tails at about -48 dB; the quiet end of
        // the sound lies at -90 dB, and the floor 15 dB above it.
        {"an echo dying away", speechAnd(echo), -75},
        // A muted input's digital silence is no quiet end of the sound: the noise stays.
        {"steady noise with muted stretches", speechAnd(steadyAndMuted), -50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(decibels(NoiseFloor::level(c.levels, 15)), c.floor, 1.0);
    }
}

TEST(NoiseFloorTests, NoFramesGiveTheLowestLevel) {
    EXPECT_EQ(NoiseFloor::level({}, 15), Levels::value(0));
    const std::vector<std::uint8_t> silence(100, 0);
    EXPECT_EQ(NoiseFloor::level(silence, 15), Levels::value(0));
}

}  // namespace
}  // namespace quillmere::diarization
