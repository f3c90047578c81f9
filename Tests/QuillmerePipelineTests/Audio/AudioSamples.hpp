#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCapture/Files/FFmpegAudioFileWriter.hpp"
#include "QuillmerePipeline/Audio/AudioStitcher.hpp"

namespace quillmere::testing {

/// Writes 16 kHz mono samples as a file of the stitcher's own encoding (AAC in MPEG-4 for
/// ".m4a"): what a chunk file is.
inline void writeChunkFile(const std::filesystem::path& path, const std::vector<float>& samples) {
    FFmpegAudioFileWriter file(path, AudioStitcher::settings());
    file.append(AudioBuffer::mono(samples, 16000));
    file.close();
}

/// Root mean square of the first channel between two times (seconds) of a buffer.
inline double rms(const AudioBuffer& buffer, double from, double to) {
    const double rate = buffer.format().sampleRate;
    const auto first = static_cast<std::int64_t>(from * rate);
    const auto last = std::min(static_cast<std::int64_t>(to * rate), buffer.frameLength());
    if (last <= first)
        return 0;
    double sum = 0;
    for (std::int64_t i = first; i < last; ++i)
        sum += static_cast<double>(buffer.channel(0)[i]) * buffer.channel(0)[i];
    return std::sqrt(sum / static_cast<double>(last - first));
}

/// The largest absolute sample of the first channel.
inline float peak(const AudioBuffer& buffer) { return peakOf(buffer); }

}  // namespace quillmere::testing
