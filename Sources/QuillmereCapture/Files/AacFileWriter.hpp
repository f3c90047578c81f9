#pragma once

#include <filesystem>

#include "QuillmereCapture/Files/FFmpegAudioFileWriter.hpp"

namespace quillmere {

/// AAC-LC in an MPEG-4 file whatever the file's name, written with FFmpeg's own encoder: the
/// chunk file writer.
class AacFileWriter : public FFmpegAudioFileWriter {
public:
    /// Throws CaptureError::format unless the settings ask for one channel of "aac ", and
    /// FFmpegError when the file or the encoder cannot be set up.
    AacFileWriter(const std::filesystem::path& path, const ChunkFormat::FileSettings& settings);

    static Factory factory();
};

}  // namespace quillmere
