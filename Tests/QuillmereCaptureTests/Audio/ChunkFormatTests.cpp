/*
 * Pins down the chunk file format, the wording of capture errors and the peak measurement.
 */
#include <gtest/gtest.h>

#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCapture/Audio/ChunkFormat.hpp"
#include "QuillmereCore/System/ErrorText.hpp"

namespace quillmere {
namespace {

// pcm() must return the same object on every call, hence the comparison of addresses. The frame
// count has to follow from seconds times sample rate.
TEST(ChunkFormatTests, DescribesTheChunkFileFormat) {
    EXPECT_EQ(ChunkFormat::frames,
              static_cast<std::int64_t>(ChunkFormat::seconds * ChunkFormat::sampleRate));
    EXPECT_EQ(ChunkFormat::pcm(), (AudioFormat{16000.0, 1}));
    EXPECT_EQ(&ChunkFormat::pcm(), &ChunkFormat::pcm());
    EXPECT_EQ(ChunkFormat::fileSettings(), (ChunkFormat::FileSettings{"aac ", 16000.0, 1, 32000, std::nullopt}));
}

// The code is added in full-width parentheses only for coreAudio errors, and all three ways of
// reading the text must agree.
TEST(ChunkFormatTests, CaptureErrorsDescribeThemselves) {
    struct Case {
        CaptureError error;
        std::string expected;
    };
    const Case cases[] = {
        {CaptureError::coreAudio("集約デバイスを作れません", -50),
         "集約デバイスを作れません（-50）"},
        {CaptureError::coreAudio("タップの形式を読めません", 6), "タップの形式を読めません（6）"},
        {CaptureError::format("変換に失敗しました"), "変換に失敗しました"},
        {CaptureError::noMicrophone(), "マイクが見つかりません"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.expected);
        EXPECT_STREQ(c.error.what(), c.expected.c_str());
        EXPECT_EQ(errorText::of(c.error), c.expected);
    }
}

// The sign is ignored, so -0.7 beats 0.5. A buffer without frames or without channels has a peak
// of 0.
TEST(ChunkFormatTests, PeakIsTheLargestMagnitudeOfChannelZero) {
    auto buffer = AudioBuffer::mono({0.1f, -0.7f, 0.5f, 0.9f}, 16000);
    buffer.setFrameLength(3);  // the 0.9 lies beyond the frame length
    EXPECT_FLOAT_EQ(peakOf(buffer), 0.7f);
    EXPECT_EQ(peakOf(AudioBuffer({16000, 1}, 10)), 0.0f);
    EXPECT_EQ(peakOf(AudioBuffer({16000, 0}, 10)), 0.0f);
}

}  // namespace
}  // namespace quillmere
