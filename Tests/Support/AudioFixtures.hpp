#pragma once

#include <filesystem>
#include <vector>

namespace quillmere::testing {

/// A sine tone of `seconds` at `rate`, one channel.
std::vector<float> tone(double seconds, double rate, double frequency = 440.0,
                        float amplitude = 0.5f);

/// Writes interleaved float samples as a 32-bit float WAV file.
void writeWav(const std::filesystem::path& path, const std::vector<float>& interleaved, int rate,
              int channels);

}  // namespace quillmere::testing
