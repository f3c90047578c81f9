#include "QuillmereCapture/Files/AacFileWriter.hpp"

#include <memory>
#include <string>
#include <system_error>

#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCapture/Files/Mp4Fragments.hpp"

namespace quillmere {

namespace {
const ChunkFormat::FileSettings& aacOnly(const ChunkFormat::FileSettings& settings) {
    if (settings.formatID != "aac " || settings.channelCount != 1)
        throw CaptureError::format("この形式の音は変換できません: " + settings.formatID);
    return settings;
}

// The "ipod" muxer is FFmpeg's MPEG-4 audio flavour, the one it picks for ".m4a". The index
// goes out with the first fragment ("delay_moov"), once the encoder's priming is known, so that
// the edit list that hides the priming is in it; every packet is written through at once, and
// each fragment handed to the disk, so that a power loss keeps what a kill keeps.
FFmpegAudioFileWriter::Muxing fragmented(const ChunkFormat::FileSettings& settings) {
    FFmpegAudioFileWriter::Muxing muxing;
    muxing.muxer = "ipod";
    muxing.options = {{"movflags", "+empty_moov+delay_moov+default_base_moof"},
                      {"frag_duration", std::to_string(AacFileWriter::fragmentMicroseconds)},
                      {"flush_packets", "1"}};
    muxing.syncWrites = true;
    if (settings.startedAt)
        muxing.metadata = {{Mp4Fragments::startTag, Mp4Fragments::startText(*settings.startedAt)}};
    return muxing;
}
}  // namespace

AacFileWriter::AacFileWriter(const std::filesystem::path& path,
                             const ChunkFormat::FileSettings& settings)
    : FFmpegAudioFileWriter(path, aacOnly(settings), fragmented(settings)), path_(path) {}

void AacFileWriter::close() {
    FFmpegAudioFileWriter::close();
    try {
        Mp4Fragments::mend(path_, framesEncoded());
    } catch (const std::exception&) {
        // No room for the usual form: the fragmented file is whole and stays the chunk.
        std::error_code ignored;
        std::filesystem::remove(path_.string() + ".whole", ignored);
    }
}

AudioFileWriter::Factory AacFileWriter::factory() {
    return [](const std::filesystem::path& path, const ChunkFormat::FileSettings& settings) {
        return std::unique_ptr<AudioFileWriter>(std::make_unique<AacFileWriter>(path, settings));
    };
}

}  // namespace quillmere
