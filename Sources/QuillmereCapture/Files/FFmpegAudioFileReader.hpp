#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "QuillmereCapture/Files/AudioFileReader.hpp"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace quillmere {

/// Decodes the first audio stream of a file with FFmpeg, one packet at a time.
class FFmpegAudioFileReader : public AudioFileReader {
public:
    explicit FFmpegAudioFileReader(const std::filesystem::path& path);
    ~FFmpegAudioFileReader() override;

    const AudioFormat& processingFormat() const override { return format_; }
    std::int64_t length() const override { return length_; }
    std::int64_t framePosition() const override { return position_; }
    void read(AudioBuffer& buffer) override;

private:
    struct FormatClose {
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

    /// Decodes until more frames are held or the stream ends; false at the end.
    bool decodeMore();
    void takeFrame();

    std::unique_ptr<AVFormatContext, FormatClose> format_ctx_;
    std::unique_ptr<AVCodecContext, CodecFree> codec_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    int streamIndex_ = -1;
    AudioFormat format_;
    std::int64_t length_ = 0;
    std::int64_t position_ = 0;
    std::int64_t decoded_ = 0;
    bool flushed_ = false;
    bool ended_ = false;
    std::vector<std::deque<float>> held_;
};

}  // namespace quillmere
