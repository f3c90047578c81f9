/*
 * Supplies the shared working format and the settings for chunk files, leaving `startedAt` empty
 * for the caller to fill.
 */
#include "QuillmereCapture/Audio/ChunkFormat.hpp"

namespace quillmere {

const AudioFormat& ChunkFormat::pcm() {
    static const AudioFormat format{sampleRate, 1};
    return format;
}

ChunkFormat::FileSettings ChunkFormat::fileSettings() {
    return FileSettings{"aac ", sampleRate, 1, 32000, std::nullopt};
}

}  // namespace quillmere
