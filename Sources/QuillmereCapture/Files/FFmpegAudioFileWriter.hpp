#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereCapture/Files/AudioFileWriter.hpp"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace quillmere {

/// One mono audio file encoded with FFmpeg: AAC-LC (format id "aac ", FFmpeg's own encoder) or
/// Opus (format id "opus", libopus), at the sample rate and bit rate of the settings. The
/// container follows the file's extension: ".m4a" an MPEG-4 audio file, ".caf" a Core Audio
/// Format file, anything else what FFmpeg guesses from the name. Sound is gathered into whole
/// encoder frames; the last, shorter one is written at `close`. Both containers go back to the
/// start of the file to finish their index, so `path` must be a plain seekable file.
class FFmpegAudioFileWriter : public AudioFileWriter {
public:
    /// How the container is written.
    struct Muxing {
        /// FFmpeg's container by name; empty chooses it by the extension.
        std::string muxer;
        /// The muxer's own options and FFmpeg's general ones ("movflags", "flush_packets").
        std::vector<std::pair<std::string, std::string>> options;
        /// Tags written into the file's header.
        std::vector<std::pair<std::string, std::string>> metadata;
        /// Whether what reaches the file is handed to the disk at once (fdatasync), so that a
        /// power loss keeps it too.
        bool syncWrites = false;
    };

    /// Throws CaptureError::format for a format id or channel count it cannot write, and
    /// FFmpegError when the file or the encoder cannot be set up.
    FFmpegAudioFileWriter(const std::filesystem::path& path,
                          const ChunkFormat::FileSettings& settings, const Muxing& muxing);
    /// The container chosen by the extension.
    FFmpegAudioFileWriter(const std::filesystem::path& path,
                          const ChunkFormat::FileSettings& settings);
    ~FFmpegAudioFileWriter() override;

    /// Takes the first channel of the buffer, at the file's sample rate.
    void append(const AudioBuffer& buffer) override;
    void close() override;
    /// Once a write to the file has failed, FFmpeg's output drops everything after it.
    bool broken() const override;

    static Factory factory();

protected:
    /// Frames handed to the encoder so far: after `close`, the length of the sound.
    std::int64_t framesEncoded() const { return nextPts_; }

private:
    struct FormatFree {
        void operator()(AVFormatContext* context) const noexcept;
    };
    struct CodecFree {
        void operator()(AVCodecContext* context) const noexcept;
    };
    struct FrameFree {
        void operator()(AVFrame* frame) const noexcept;
    };
    struct PacketFree {
        void operator()(AVPacket* packet) const noexcept;
    };

    void encode(const float* samples, int count);
    void drain();

    std::unique_ptr<AVFormatContext, FormatFree> format_;
    std::unique_ptr<AVCodecContext, CodecFree> codec_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    int streamIndex_ = 0;
    int frameSize_ = 1024;
    // Whether the encoder takes a last frame shorter than the others; otherwise it is padded.
    bool shortLastFrame_ = true;
    int sampleFormat_ = 0;
    std::vector<float> pending_;
    std::int64_t nextPts_ = 0;
    bool closed_ = false;
    // A second descriptor of the file, only to hand its written data to the disk; -1 without.
    int syncFile_ = -1;
    std::int64_t synced_ = 0;
};

}  // namespace quillmere
