/*
 * Tests the way from a microphone buffer to a chunk file. SystemMix, which holds computer sound
 * until it is added to a microphone buffer, and SoundClock, which measures silence against given
 * times, are tested alone. ChunkPipeline is then run whole, resampling, mixing and writing into
 * fake files that keep the samples in memory. Times are passed in by hand, so no test waits for a
 * real clock.
 */
#include <gtest/gtest.h>

#include "../CaptureFakes.hpp"
#include "QuillmereCapture/Chunks/ChunkPipeline.hpp"
#include "QuillmereCapture/Sound/SoundClock.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::FakeFiles;
using testing::TempDir;

// A mono buffer of one constant value. At the default rate 1600 frames last 0.1 s, the step
// between most of the time stamps below.
AudioBuffer filled(std::int64_t frames, float value, double rate = 16000) {
    return AudioBuffer::mono(std::vector<float>(static_cast<std::size_t>(frames), value), rate);
}

TEST(SystemMixTests, AddsTheBacklogIntoTheFirstFramesAndUsesItUp) {
    SystemMix mix;
    mix.push(filled(500, 0.25f));
    auto mic = filled(1600, 0.5f);
    mix.mix(mic);
    // The backlog of 500 frames covers indexes 0 to 499, giving 0.25 + 0.5 = 0.75; from 500 on the
    // microphone is unchanged. These values are exact in binary, so plain equality works.
    EXPECT_EQ(mic.channel(0)[0], 0.75f);    // checked: a buffer this test made
    EXPECT_EQ(mic.channel(0)[499], 0.75f);  // checked: a buffer this test made
    EXPECT_EQ(mic.channel(0)[500], 0.5f);   // checked: a buffer this test made
    EXPECT_EQ(mic.channel(0)[1599], 0.5f);  // checked: a buffer this test made
    EXPECT_EQ(mix.count(), 0u);
}

TEST(SystemMixTests, KeepsOnlyTheNewestSecond) {
    SystemMix mix;
    std::vector<float> ramp(20000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i) / 20000.0f;
    mix.push(AudioBuffer::mono(ramp, 16000));
    EXPECT_EQ(mix.count(), 16000u);
    auto target = filled(1, 0);
    mix.mix(target);
    // Each sample of the ramp tells its own index. Of 20000 frames the oldest 4000 are dropped, so
    // the first one left is number 4000.
    EXPECT_EQ(target.channel(0)[0], 4000.0f / 20000.0f);  // checked: a buffer this test made
}

TEST(SystemMixTests, SumsAreLimitedToFullScale) {
    struct Case {
        float mic, system, expected;
    };
    // The sums 1.3 and -1.3 are held at 1 and -1, while the last stays in range. It is written as
    // a subtraction so that it rounds just as the mixed sample does.
    const Case cases[] = {{0.7f, 0.6f, 1.0f}, {-0.9f, -0.4f, -1.0f}, {0.3f, -0.5f, 0.3f - 0.5f}};
    for (const auto& c : cases) {
        SystemMix mix;
        mix.push(filled(1, c.system));
        auto mic = filled(1, c.mic);
        mix.mix(mic);
        EXPECT_EQ(mic.channel(0)[0], c.expected)
            << c.mic << " + " << c.system;  // checked: a buffer this test made
    }
}

TEST(SoundClockTests, CountsSilenceSinceTheStartOrTheLastSound) {
    const Date noon(1'800'000'000);
    SoundClock clock;
    EXPECT_EQ(clock.silentSeconds(noon), std::nullopt);
    clock.start(noon);
    EXPECT_EQ(clock.silentSeconds(noon.adding(60)), 60.0);
    clock.note(filled(160, 0), noon.adding(40));  // zeros are no sound
    EXPECT_EQ(clock.silentSeconds(noon.adding(60)), 60.0);
    clock.note(filled(160, 0.01f), noon.adding(50));
    // The last sound was at 50, so at 60 the silence is 10 s.
    EXPECT_EQ(clock.silentSeconds(noon.adding(60)), 10.0);
    // A time before the last sound gives a negative value, 45 - 50 = -5, and is not raised to
    // zero.
    EXPECT_EQ(clock.silentSeconds(noon.adding(45)), -5.0);
    clock.stop();
    EXPECT_EQ(clock.silentSeconds(noon.adding(60)), std::nullopt);
    clock.start(noon.adding(100));
    // Counted from the new start at 100; the sound heard at 50, before the stop, no longer
    // matters.
    EXPECT_EQ(clock.silentSeconds(noon.adding(130)), 30.0);
}

// The pipeline is declared last on purpose: its callback and file factory point at the members
// above it, which must be built before it and destroyed after it.
struct PipelineFixture {
    TempDir dir;
    FakeFiles files;
    std::vector<FinishedChunk> chunks;
    ChunkPipeline pipeline{std::make_unique<ChunkWriter>(
        dir.path(), [this](const FinishedChunk& c) { chunks.push_back(c); }, files.factory())};

    std::vector<float> writtenSamples() {
        std::vector<float> all;
        // Joined in order of path, so the result is in order of time only when there is a single
        // chunk.
        for (auto& [_, samples] : files.written)
            all.insert(all.end(), samples.begin(), samples.end());
        return all;
    }
};

TEST(ChunkPipelineTests, CountsOnlyExactZerosAsSilence) {
    PipelineFixture f;
    Date t(1000);
    for (int i = 0; i < 100; ++i)
        f.pipeline.input(filled(1600, 0), t.adding(i * 0.1));
    // A hundred buffers of 0.1 s; the tolerance allows for rounding, as a tenth has no exact
    // binary form.
    EXPECT_NEAR(f.pipeline.silentSeconds(), 10.0, 1e-9);
    auto one = filled(1600, 0);
    one.channel(0)[800] = 1e-6f;  // checked: a buffer this test made
    f.pipeline.input(one, t.adding(10));
    // One sample that isn't zero makes the whole buffer count as sound, even with 799 zeros after
    // it.
    EXPECT_EQ(f.pipeline.silentSeconds(), 0.0);
    f.pipeline.input(filled(1600, 0), t.adding(10.1));
    EXPECT_NEAR(f.pipeline.silentSeconds(), 0.1, 1e-9);
    f.pipeline.stop();
    EXPECT_EQ(f.pipeline.silentSeconds(), 0.0);
}

TEST(ChunkPipelineTests, MixesTheComputerSoundOnlyWhenAskedAndMeasuresTheMicAlone) {
    PipelineFixture f;
    f.pipeline.mix().push(filled(800, 0.5f));
    f.pipeline.input(filled(1600, 0.25f), Date(10));  // not mixed: the backlog stays
    EXPECT_EQ(f.pipeline.mix().count(), 800u);
    f.pipeline.mixSystem = true;
    f.pipeline.input(filled(1600, 0.25f), Date(10.1));
    EXPECT_EQ(f.pipeline.mix().count(), 0u);
    f.pipeline.stop();
    ASSERT_EQ(f.chunks.size(), 1u);
    // The chunk's peak includes the computer's sound, 0.25 + 0.5, while micPeak is taken from the
    // microphone before mixing.
    EXPECT_FLOAT_EQ(static_cast<float>(f.chunks[0].peak), 0.75f);
    EXPECT_FLOAT_EQ(static_cast<float>(f.chunks[0].micPeak), 0.25f);
    auto samples = f.writtenSamples();
    ASSERT_EQ(samples.size(), 3200u);
    // The second buffer starts at sample 1600. The backlog of 800 lifts samples 1600 to 2399 to
    // 0.75, and from 2400 on the microphone is alone again.
    EXPECT_EQ(samples[1600], 0.75f);
    EXPECT_EQ(samples[2400], 0.25f);
    EXPECT_TRUE(f.pipeline.mixSystem);  // stop keeps it
}

TEST(ChunkPipelineTests, ANewInputFormatGetsANewResampler) {
    PipelineFixture f;
    f.pipeline.input(filled(4800, 0.1f, 48000), Date(1));
    const Resampler* first = f.pipeline.resampler();
    ASSERT_NE(first, nullptr);
    f.pipeline.input(filled(4800, 0.1f, 48000), Date(1.1));
    EXPECT_EQ(f.pipeline.resampler(), first);
    f.pipeline.input(filled(4410, 0.1f, 44100), Date(1.2));
    ASSERT_NE(f.pipeline.resampler(), nullptr);
    // Compares formats rather than addresses, because a new resampler could be placed where the
    // old one was.
    EXPECT_EQ(f.pipeline.resampler()->input(), (AudioFormat{44100, 1}));
}

TEST(ChunkPipelineTests, AConversionWithoutOutputWritesNothing) {
    PipelineFixture f;
    // The converter's filter holds the first frames of a 48 kHz source back.
    f.pipeline.input(filled(1, 0.5f, 48000), Date(1));
    f.pipeline.stop();
    // The fake lists a file once it is created, so an empty map shows that none was even opened.
    EXPECT_TRUE(f.files.written.empty());
    EXPECT_TRUE(f.chunks.empty());
}

TEST(ChunkPipelineTests, AFormatItCannotConvertIsThrownAndTheOldResamplerStays) {
    PipelineFixture f;
    f.pipeline.input(filled(1600, 0.1f), Date(1));
    const Resampler* first = f.pipeline.resampler();
    // A sample rate of 0 gives the resampler nothing to convert from.
    EXPECT_THROW(f.pipeline.input(AudioBuffer({0, 1}, 10), Date(2)), CaptureError);
    EXPECT_EQ(f.pipeline.resampler(), first);
    f.pipeline.input(filled(1600, 0.1f), Date(1.1));
    f.pipeline.stop();
    // A single chunk shows that the rejected buffer, stamped 2, did not disturb the time line: the
    // buffer at 1.1 joins straight on to the first.
    ASSERT_EQ(f.chunks.size(), 1u);
}

}  // namespace
}  // namespace quillmere
