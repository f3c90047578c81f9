/*
 * Checks the conversion of audio buffers to mono at another rate, 16000 Hz unless a test asks for
 * something else. A Resampler is made for one input format and keeps filter state between calls to
 * convert(), so consecutive pieces must go through the same object, with flush() after the last
 * one. Both calls may return nothing, which callers have to test for.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCapture/Audio/Resampler.hpp"
#include "Support/AudioFixtures.hpp"

namespace quillmere {
namespace {

// The left side sets the capacity, so the right side must not be longer. The frame length is set
// last; without it the buffer would count as empty.
AudioBuffer stereo(const std::vector<float>& left, const std::vector<float>& right, double rate) {
    AudioBuffer buffer({rate, 2}, static_cast<std::int64_t>(left.size()));
    std::copy(left.begin(), left.end(), buffer.channel(0));
    std::copy(right.begin(), right.end(), buffer.channel(1));
    buffer.setFrameLength(buffer.frameCapacity());
    return buffer;
}

// 4800 frames at 48000 Hz and 4410 at 44100 Hz both last a tenth of a second, which is 1600 frames
// at 16000 Hz.
TEST(ResamplerTests, AsksRoomForTheConvertedLengthPlusTheFilterTail) {
    Resampler resampler({48000, 2});
    EXPECT_EQ(resampler.outputCapacity(4800), 1600 + 1024);
    EXPECT_EQ(Resampler({44100, 1}).outputCapacity(4410), 1600 + 1024);
}

TEST(ResamplerTests, DownMixesLoudStereoWithoutExceedingFullScale) {
    // Full-scale, in phase on both sides: a plain sum of the channels would reach 2.0.
    auto signal = testing::tone(1.0, 48000, 440, 1.0f);
    Resampler resampler({48000, 2});
    auto out = resampler.convert(stereo(signal, signal, 48000));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->format(), (AudioFormat{16000, 1}));
    EXPECT_LT(peakOf(*out), 1.01f);  // the filter may ring a hair over the input
    // The lower bound rules out a mix that avoids clipping by making everything quieter.
    EXPECT_GT(peakOf(*out), 0.95f);

    // Opposite sides cancel: the mix is the average of the channels.
    auto inverted = signal;
    for (auto& s : inverted)
        s = -s;
    Resampler second({48000, 2});
    auto cancelled = second.convert(stereo(signal, inverted, 48000));
    ASSERT_TRUE(cancelled);
    EXPECT_LT(peakOf(*cancelled), 1e-4f);
}

TEST(ResamplerTests, KeepsItsStateSoPiecesJoinWithoutSeams) {
    auto signal = testing::tone(1.0, 48000, 300, 0.5f);
    Resampler whole({48000, 1});
    auto once = whole.convert(AudioBuffer::mono(signal, 48000));
    ASSERT_TRUE(once);

    Resampler pieces({48000, 1});
    std::vector<float> joined;
    // The signal has 48000 samples, a multiple of 4800, so the last piece ends exactly at the end
    // of the vector.
    for (std::size_t at = 0; at < signal.size(); at += 4800) {
        std::vector<float> part(signal.begin() + static_cast<std::ptrdiff_t>(at),
                                signal.begin() + static_cast<std::ptrdiff_t>(at + 4800));
        if (auto out = pieces.convert(AudioBuffer::mono(part, 48000)))
            joined.insert(joined.end(), out->channel(0), out->channel(0) + out->frameLength());
    }
    ASSERT_EQ(static_cast<std::int64_t>(joined.size()), once->frameLength());
    for (std::size_t i = 0; i < joined.size(); ++i)
        ASSERT_NEAR(joined[i], once->channel(0)[i], 1e-6f) << i;
    // Nothing is held back at the end beyond the filter's own delay.
    EXPECT_GT(joined.size(), 15900u);
}

TEST(ResamplerTests, EmptyInputGivesNothing) {
    Resampler resampler({48000, 2});
    // The buffer has room for 100 frames but its frame length is still 0, and that length is what
    // counts.
    EXPECT_FALSE(resampler.convert(AudioBuffer({48000, 2}, 100)));
}

// The constructor itself must throw, so no converter exists for a rate of zero or below, or for
// zero channels.
TEST(ResamplerTests, RefusesFormatsItCannotConvert) {
    for (AudioFormat format : {AudioFormat{0, 1}, AudioFormat{48000, 0}, AudioFormat{-1, 2}}) {
        try {
            Resampler resampler(format);
            ADD_FAILURE() << "converter made for " << format.description();
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.kind(), CaptureError::Kind::format);
            EXPECT_EQ(error.description(), "この形式の音は変換できません: " + format.description());
        }
    }
}

// Unlike the test of joined pieces, this one demands the exact length, which needs the frames the
// filter still holds. At 44100 Hz, ten pieces of 4410 frames must add up to 16000. The last case
// converts upwards, from 16000 to 48000.
TEST(ResamplerTests, FlushingAfterTheLastBufferGivesTheWholeConvertedLength) {
    struct Case {
        AudioFormat input;
        double outputRate;
        std::int64_t expected;
    };
    const Case cases[] = {
        {{44100, 2}, 16000, 16000}, {{48000, 1}, 16000, 16000}, {{16000, 1}, 48000, 48000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.description());
        Resampler resampler(c.input, c.outputRate);
        EXPECT_EQ(resampler.output(), (AudioFormat{c.outputRate, 1}));
        std::int64_t total = 0;
        // One second of sound in ten pieces.
        for (int i = 0; i < 10; ++i) {
            AudioBuffer piece(c.input, static_cast<std::int64_t>(c.input.sampleRate) / 10);
            // Only lengths are counted here, so the samples are never filled in.
            piece.setFrameLength(piece.frameCapacity());
            if (const auto out = resampler.convert(piece))
                total += out->frameLength();
        }
        if (const auto rest = resampler.flush())
            total += rest->frameLength();
        EXPECT_EQ(total, c.expected);
    }
}

}  // namespace
}  // namespace quillmere
