#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCapture/Audio/ChunkFormat.hpp"

struct SwrContext;

namespace quillmere {

/// Converts the sound of one input format into one channel at an output rate (the chunk format's
/// 16 kHz unless asked otherwise), mixing every channel down with equal weights. It keeps its
/// filter state from one buffer to the next, so consecutive buffers of one source join without
/// seams; a live source never flushes it, a file's reader calls `flush` after its last buffer.
class Resampler {
public:
    /// Throws CaptureError::format when no converter can be made for `input` (or the rate).
    explicit Resampler(const AudioFormat& input, double outputRate = ChunkFormat::sampleRate);
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    ~Resampler();

    const AudioFormat& input() const { return input_; }
    /// One channel at the output rate.
    AudioFormat output() const { return {outputRate_, 1}; }

    /// Room asked for the output of a buffer of `frames` input frames: the whole part of the
    /// converted length plus 1024 frames for what the filter holds back.
    std::int64_t outputCapacity(std::int64_t frames) const;

    /// Absent for an empty input or an empty output. Throws the converter's error.
    std::optional<AudioBuffer> convert(const AudioBuffer& buffer);

    /// The sound the filter still holds back, once the input has ended; absent when it holds
    /// none. Throws the converter's error.
    std::optional<AudioBuffer> flush();

private:
    std::optional<AudioBuffer> run(const std::uint8_t** planes, int frames, std::int64_t capacity);

    struct SwrFree {
        void operator()(SwrContext* context) const noexcept;
    };
    AudioFormat input_;
    double outputRate_;
    std::unique_ptr<SwrContext, SwrFree> converter_;
};

}  // namespace quillmere
