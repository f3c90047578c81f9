#include "QuillmereCapture/Files/AacFileWriter.hpp"

#include <memory>

#include "QuillmereCapture/Audio/CaptureError.hpp"

namespace quillmere {

namespace {
const ChunkFormat::FileSettings& aacOnly(const ChunkFormat::FileSettings& settings) {
    if (settings.formatID != "aac " || settings.channelCount != 1)
        throw CaptureError::format("この形式の音は変換できません: " + settings.formatID);
    return settings;
}
}  // namespace

// The "ipod" muxer is FFmpeg's MPEG-4 audio flavour, the one it picks for ".m4a".
AacFileWriter::AacFileWriter(const std::filesystem::path& path,
                             const ChunkFormat::FileSettings& settings)
    : FFmpegAudioFileWriter(path, aacOnly(settings), "ipod") {}

AudioFileWriter::Factory AacFileWriter::factory() {
    return [](const std::filesystem::path& path, const ChunkFormat::FileSettings& settings) {
        return std::unique_ptr<AudioFileWriter>(std::make_unique<AacFileWriter>(path, settings));
    };
}

}  // namespace quillmere
