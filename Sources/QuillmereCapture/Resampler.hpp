#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "QuillmereCapture/AudioBuffer.hpp"

struct SwrContext;

namespace quillmere {

/// Converts the sound of one input format into the chunk format (16 kHz, one channel), mixing
/// every channel down. It keeps its filter state from one buffer to the next, so consecutive
/// buffers of one source join without seams; it is never flushed.
class Resampler {
public:
    /// Throws CaptureError::format when no converter can be made for `input`.
    explicit Resampler(const AudioFormat& input);
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    ~Resampler();

    const AudioFormat& input() const { return input_; }

    /// Room asked for the output of a buffer of `frames` input frames: the whole part of the
    /// converted length plus 1024 frames for what the filter holds back.
    std::int64_t outputCapacity(std::int64_t frames) const;

    /// Absent for an empty input or an empty output. Throws the converter's error.
    std::optional<AudioBuffer> convert(const AudioBuffer& buffer);

private:
    struct SwrFree {
        void operator()(SwrContext* context) const noexcept;
    };
    AudioFormat input_;
    std::unique_ptr<SwrContext, SwrFree> converter_;
};

}  // namespace quillmere
