#include "QuillmerePipeline/Speakers/SteadySound.hpp"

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
        {"steady level, pitched in 70 % of frames", sound(500, 0.5, 350, 0.1), false},
        {"a compressed voice: steady level, pitched in 90 % of frames", sound(500, 0.5, 450, 0.1),
         true},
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

}  // namespace
}  // namespace quillmere::diarization
