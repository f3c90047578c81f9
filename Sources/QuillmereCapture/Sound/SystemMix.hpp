#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"

namespace quillmere {

/// A short backlog of the computer's own sound in the chunk format, waiting to be added into
/// microphone buffers. Written by the system-sound side, read by the chunk side; thread-safe.
class SystemMix {
public:
    /// One second at 16 kHz: older sound is dropped when newer arrives.
    static constexpr std::size_t maxBacklog = 16000;

    /// Appends channel 0 of `buffer`, then keeps only the newest `maxBacklog` samples.
    void push(const AudioBuffer& buffer);
    /// Adds the held samples into the first frames of `buffer`, each sum limited to
    /// −1.0 … 1.0, and removes what was used.
    void mix(AudioBuffer& buffer);
    void reset();
    std::size_t count() const;

private:
    mutable std::mutex lock_;
    std::deque<float> samples_;
};

}  // namespace quillmere
