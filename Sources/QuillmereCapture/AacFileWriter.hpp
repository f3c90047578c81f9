#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "QuillmereCapture/AudioFileWriter.hpp"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace quillmere {

/// AAC-LC in an MPEG-4 file, written with FFmpeg's own encoder. Sound is gathered into whole
/// encoder frames of 1024 samples; the last, shorter one is written at `close`.
class AacFileWriter : public AudioFileWriter {
public:
    /// Throws FFmpegError or CaptureError when the file or the encoder cannot be set up.
    AacFileWriter(const std::filesystem::path& path, const ChunkFormat::FileSettings& settings);
    ~AacFileWriter() override;

    void append(const AudioBuffer& buffer) override;
    void close() override;

    static Factory factory();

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
    std::vector<float> pending_;
    std::int64_t nextPts_ = 0;
    bool closed_ = false;
};

}  // namespace quillmere
