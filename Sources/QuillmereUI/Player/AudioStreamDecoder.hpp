#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace quillmere {

/// Decodes the first audio stream of a file to interleaved float PCM at the file's own rate, in
/// one or two channels (more are mixed down to two), and seeks within it.
class AudioStreamDecoder {
public:
    /// Reads the file's header; throws PlaybackError when it is missing or not audio.
    explicit AudioStreamDecoder(const std::filesystem::path& file);
    AudioStreamDecoder(const AudioStreamDecoder&) = delete;
    AudioStreamDecoder& operator=(const AudioStreamDecoder&) = delete;
    ~AudioStreamDecoder();

    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    /// The length the container states, in seconds (0 when it states none).
    double duration() const { return duration_; }

    /// The next `read` starts at `seconds` into the file (0 or more).
    void seek(double seconds);
    /// Appends up to `frames` frames to `out`; answers how many, 0 only at the end of the file.
    /// Throws PlaybackError on a decoding failure.
    std::size_t read(std::vector<float>& out, std::size_t frames);

private:
    struct Free {
        void operator()(AVFormatContext* context) const noexcept;
        void operator()(AVCodecContext* context) const noexcept;
        void operator()(AVFrame* frame) const noexcept;
        void operator()(AVPacket* packet) const noexcept;
        void operator()(SwrContext* context) const noexcept;
    };

    /// Decodes the next frame into `held_`; false at the end.
    bool decodeFrame();

    std::unique_ptr<AVFormatContext, Free> format_;
    std::unique_ptr<AVCodecContext, Free> codec_;
    std::unique_ptr<AVFrame, Free> frame_;
    std::unique_ptr<AVPacket, Free> packet_;
    std::unique_ptr<SwrContext, Free> resampler_;
    int stream_ = -1;
    int sampleRate_ = 0;
    int channels_ = 0;
    double duration_ = 0;
    /// Frames of the file before the first one in `held_`.
    std::int64_t position_ = 0;
    /// The file's last frame as its container states it: anything after it is encoder padding.
    std::int64_t lastFrame_ = 0;
    /// After a seek: frames before this one are decoded but dropped.
    std::int64_t dropUntil_ = 0;
    bool flushed_ = false;
    bool ended_ = false;
    std::vector<float> held_;
    std::vector<float> converted_;
};

}  // namespace quillmere
