#pragma once

#include <memory>

#include "QuillmereUI/Player/FilePlayer.hpp"

namespace quillmere {

/// The system's file player: FFmpeg decodes the file (AAC in MPEG-4, Opus in CAF, WAV, MP3 and
/// whatever else it reads), SoundTouch changes the rate with the pitch kept, and a Qt audio sink
/// plays the result on the sound server.
class SoundFilePlayer {
public:
    /// Opens `file` at once (its header is read and its length taken from the container); throws
    /// PlaybackError when it cannot be read as audio. No sound output is needed until `play()`.
    static std::unique_ptr<FilePlayer> open(const std::filesystem::path& file);
};

}  // namespace quillmere
