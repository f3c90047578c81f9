#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCapture/Audio/ChunkFormat.hpp"
#include "QuillmereCapture/Files/AudioFileWriter.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// Joins timed audio files (the chunk files of an always-on span) into one continuous 16 kHz mono
/// AAC recording over a fixed window of wall-clock time. Every stretch that no file covers becomes
/// silence, so a time in the window always lies at the same offset in the output. Stateless; the
/// functions run on the caller's thread and block it for the file work.
///
///     double seconds = AudioStitcher::stitch(parts, span.start, span.end, tmp / "x.m4a");
///
/// Errors: a file that cannot be opened, read, created or written passes up its own error
/// (FFmpegError, CaptureError); no converter for a file's format is QuillmereError code 1
/// ("変換器を作れません: " and the format), no room for its samples code 2
/// ("バッファを作れません").
class AudioStitcher {
public:
    AudioStitcher() = delete;

    /// One input of a stitch.
    struct Part {
        std::filesystem::path url;
        /// The wall-clock time of the file's first sample.
        Date startedAt;
        /// How long the file is meant to cover, in seconds.
        double duration = 0;
        bool operator==(const Part&) const = default;
    };

    static constexpr double sampleRate = 16000.0;
    /// The working format: float, 16000 Hz, one channel.
    static const AudioFormat& format();
    /// What the output is encoded with: AAC, 16000 Hz, one channel, 32000 bit/s. The container
    /// follows the output's extension (".m4a" MPEG-4, ".caf" CAF).
    static ChunkFormat::FileSettings settings();

    /// Writes `output` (replacing any file there) with the window `from` … `to`: each part's
    /// sound at its wall-clock place, trimmed to the window and to its `duration`; a later part
    /// never overwrites sound already written (its overlapping beginning is dropped); silence
    /// wherever no part has sound. Parts are placed by `startedAt` whatever their order here.
    /// Returns the seconds written: the window's length, or 0 (and an empty file) when `to` is not
    /// after `from`. Only one part is decoded and held at a time. On failure the output is
    /// removed and the error passed up.
    static double stitch(std::vector<Part> parts, Date from, Date to,
                         const std::filesystem::path& output);

    /// The whole file in the working format: every channel mixed with equal weights, resampled
    /// to 16 kHz. The encoder's end padding of AAC files is left out.
    static AudioBuffer decode(const std::filesystem::path& url);

    /// A new mono buffer holding `count` frames of the first channel from frame `from`; the range
    /// is clamped to the frames the buffer holds.
    static AudioBuffer slice(const AudioBuffer& buffer, std::int64_t from, std::int64_t count);

    /// Appends `frames` frames of silence from one 10-second zero buffer; nothing for 0 or less.
    /// The writer's error passes up at once.
    static void writeSilence(AudioFileWriter& file, std::int64_t frames);

    /// The file's length in seconds: its frames (end padding left out) divided by its sample
    /// rate. Throws FFmpegError when the file cannot be opened as audio.
    static double duration(const std::filesystem::path& url);

    /// Frames at 16 kHz of a span of seconds, rounded half away from zero.
    static std::int64_t frames(double seconds);
};

}  // namespace quillmere
