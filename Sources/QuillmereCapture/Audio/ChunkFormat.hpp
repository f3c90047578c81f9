#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// The one format of every chunk file: AAC in an MPEG-4 file (".m4a"), 16 kHz, one channel,
/// 32 kbit/s, at most 120 seconds.
struct ChunkFormat {
    ChunkFormat() = delete;

    static constexpr double sampleRate = 16000.0;
    static constexpr double seconds = 120.0;
    static constexpr std::int64_t frames = 1'920'000;

    /// The working format of all sound inside the capture module: float, 16 kHz, one channel.
    static const AudioFormat& pcm();

    /// What the chunk file writer is asked for.
    struct FileSettings {
        std::string formatID;  // "aac ": MPEG-4 AAC
        double sampleRate = 0;
        int channelCount = 0;
        int bitRate = 0;
        /// When the file's first sample was heard, for a file that carries it in its header
        /// (a chunk file, so that a chunk cut off by a crash still says when it began).
        std::optional<Date> startedAt;
        bool operator==(const FileSettings&) const = default;
    };
    /// Built anew on each call.
    static FileSettings fileSettings();
};

}  // namespace quillmere
