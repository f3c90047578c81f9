#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "QuillmereCapture/Audio/ChunkFormat.hpp"

namespace quillmere {

class Store;

/// Transcodes one audio file of any format FFmpeg reads into another codec, mixing every
/// channel into one (equal weights) and resampling to the settings' rate. Stateless; runs on the
/// caller's thread and streams: it holds one 32768-frame input block and one output block,
/// whatever the file's length.
///
///     AudioArchiver::convertToOpus(audio / "a.m4a", audio / "a.opus.caf");
///
/// Errors: the input that cannot be opened or read and the output that cannot be created or
/// written pass up their own errors (FFmpegError, CaptureError); no converter between the formats
/// is QuillmereError code 1 ("変換器を作れません: " input " → " output), no room for a block code 2
/// ("バッファを作れません"). A failed conversion removes its output; the input is never changed.
class AudioArchiver {
public:
    AudioArchiver() = delete;

    /// Encoder settings: format id ("aac " or "opus"), sample rate, channel count (1), bit rate.
    using Settings = ChunkFormat::FileSettings;

    /// The Opus settings.
    static constexpr double sampleRate = 16000.0;
    static constexpr int bitRate = 24000;
    /// The audio format name of a recording whose audio was converted to Opus in CAF.
    static constexpr const char* opusFormat = "caf-opus";
    /// What replaces the last extension of a converted file's name.
    static constexpr const char* opusExtension = ".opus.caf";

    /// Opus, 16000 Hz, one channel, 24000 bit/s.
    static Settings opusSettings();
    /// AAC-LC, 16000 Hz, one channel, 32000 bit/s.
    static Settings aacSettings();

    /// Writes `output` (replacing any file there; the container follows its extension: ".caf"
    /// CAF, ".m4a" MPEG-4) from `input` with `settings`.
    static void convert(const std::filesystem::path& input, const std::filesystem::path& output,
                        const Settings& settings);
    static void convertToOpus(const std::filesystem::path& input,
                              const std::filesystem::path& output);
    static void convertToAAC(const std::filesystem::path& input,
                             const std::filesystem::path& output);

    /// The stored path of the Opus copy of a stored audio path: its last extension replaced by
    /// ".opus.caf" ("2026/03/05/abc.m4a" → "2026/03/05/abc.opus.caf").
    static std::string opusPath(const std::string& audioPath);

    /// Replaces a recording's stored audio by Opus in CAF: converts the file of `audioPath` (in
    /// the store's audio folder) to `opusPath(audioPath)`, stores that path with the format
    /// "caf-opus", then deletes the old file (a failure to delete is ignored). Returns the new
    /// path. When the conversion or storing the path fails, the new file is deleted, the old file
    /// and the stored path stay, and the error passes up. A path outside the audio folder fails
    /// with std::invalid_argument before anything is read.
    static std::string storeAsOpus(Store& store, std::int64_t recordingID,
                                   const std::string& audioPath);
};

}  // namespace quillmere
