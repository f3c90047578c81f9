#pragma once

#include <filesystem>

#include "QuillmereCapture/Files/FFmpegAudioFileWriter.hpp"

namespace quillmere {

/// AAC-LC in an MPEG-4 file whatever the file's name, written with FFmpeg's own encoder: the
/// chunk file writer. While open the file is fragmented (see `Mp4Fragments`): each second of
/// sound reaches the file as it is cut, so a crash or a full disk keeps what was recorded up to
/// about a second before it. `close` brings the file into the usual form the library and every
/// peer read; when that cannot be written (a full disk), the finished fragmented file stays,
/// which FFmpeg reads too.
class AacFileWriter : public FFmpegAudioFileWriter {
public:
    /// Throws CaptureError::format unless the settings ask for one channel of "aac ", and
    /// FFmpegError when the file or the encoder cannot be set up. The settings' start time goes
    /// into the file's header.
    AacFileWriter(const std::filesystem::path& path, const ChunkFormat::FileSettings& settings);

    void close() override;

    /// How much sound a fragment holds at most, in microseconds.
    static constexpr int fragmentMicroseconds = 1'000'000;

    static Factory factory();

private:
    std::filesystem::path path_;
};

}  // namespace quillmere
