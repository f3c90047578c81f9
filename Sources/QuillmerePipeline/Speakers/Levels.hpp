#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillmere::diarization {

/// A frame's log power in a byte, in steps of a fifth of a nat (under 1 dB): enough to tell
/// sound from pause, for every frame of a long recording.
struct Levels {
    static constexpr float lowest = -25, step = 0.2f;
    static std::uint8_t of(float loudness) {
        return static_cast<std::uint8_t>(
            std::clamp(std::lround((loudness - lowest) / step), 0L, 255L));
    }
    static float value(std::uint8_t level) { return lowest + step * static_cast<float>(level); }
};

}  // namespace quillmere::diarization
