/*
 * Decodes the best audio stream of a file on demand into one float queue per channel, from which
 * `read` copies. The constructor fixes the format and the length. `read` then asks `decodeMore`
 * for one frame at a time until enough is queued, and `takeFrame` converts each frame's samples.
 * Frames beyond a read's need stay queued for the next one.
 */
#include "QuillmereCapture/Files/FFmpegAudioFileReader.hpp"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "QuillmereCapture/Audio/FFmpegError.hpp"

namespace quillmere {

// Each deleter gets its pointer by value, so the null that FFmpeg's free function writes back
// lands in the local copy.
void FFmpegAudioFileReader::FormatClose::operator()(AVFormatContext* context) const noexcept {
    avformat_close_input(&context);
}
void FFmpegAudioFileReader::CodecFree::operator()(AVCodecContext* context) const noexcept {
    avcodec_free_context(&context);
}
void FFmpegAudioFileReader::FrameFree::operator()(AVFrame* frame) const noexcept {
    av_frame_free(&frame);
}
void FFmpegAudioFileReader::PacketFree::operator()(AVPacket* packet) const noexcept {
    av_packet_free(&packet);
}

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::filesystem::path& path) {
    return std::make_unique<FFmpegAudioFileReader>(path);
}

namespace {
// Only negative values are errors, so a result such as a stream index passes through.
void check(int status, const char* step) {
    if (status < 0)
        throw FFmpegError(step, status);
}

// Planar formats keep one array per channel, packed ones interleave them: in packed stereo,
// channel 1 of frame 3 is at 3 * 2 + 1 = 7. Integers are scaled so that the lowest value gives -1,
// as 16-bit -32768 does. A format not listed reads as silence.
float sampleAt(const AVFrame* frame, int channel, int index, int channels) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format);
    const std::uint8_t* data = planar ? frame->extended_data[channel] : frame->extended_data[0];
    const int at = planar ? index : index * channels + channel;
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        return (static_cast<float>(data[at]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16:
        return static_cast<float>(reinterpret_cast<const std::int16_t*>(data)[at]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
        return static_cast<float>(reinterpret_cast<const std::int32_t*>(data)[at] / 2147483648.0);
    case AV_SAMPLE_FMT_S64:
        return static_cast<float>(
            static_cast<double>(reinterpret_cast<const std::int64_t*>(data)[at]) /
            9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float*>(data)[at];
    case AV_SAMPLE_FMT_DBL:
        return static_cast<float>(reinterpret_cast<const double*>(data)[at]);
    default:
        return 0;
    }
}
}  // namespace

FFmpegAudioFileReader::FFmpegAudioFileReader(const std::filesystem::path& path) {
    AVFormatContext* raw = nullptr;
    check(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), "avformat_open_input");
    // Owned from here on, so a throw in a later step still closes the file.
    format_ctx_.reset(raw);
    check(avformat_find_stream_info(raw, nullptr), "avformat_find_stream_info");
    const AVCodec* decoder = nullptr;
    streamIndex_ = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    // Negative when there is no audio stream or no decoder for it, so it is checked before it is
    // used as an index.
    check(streamIndex_, "av_find_best_stream");
    AVStream* stream = raw->streams[streamIndex_];
    codec_.reset(avcodec_alloc_context3(decoder));
    if (!codec_)
        throw FFmpegError("avcodec_alloc_context3", AVERROR(ENOMEM));
    check(avcodec_parameters_to_context(codec_.get(), stream->codecpar),
          "avcodec_parameters_to_context");
    check(avcodec_open2(codec_.get(), decoder, nullptr), "avcodec_open2");
    const int channels = codec_->ch_layout.nb_channels;
    // The rate is a divisor below, and `read` relies on `held_[0]` existing.
    if (codec_->sample_rate <= 0 || channels <= 0)
        throw FFmpegError("avcodec_open2", AVERROR_INVALIDDATA);
    format_ = AudioFormat{static_cast<double>(codec_->sample_rate), channels};
    held_.resize(static_cast<std::size_t>(channels));

    // The AAC decoder hands out the encoder's padding after the last real frame; the stream's
    // own duration says where the sound ends.
    length_ = std::numeric_limits<std::int64_t>::max();
    // The stream's duration is preferred to the container's, which counts in microseconds:
    // 2,500,000 at 48,000 Hz gives 120,000 frames. With neither known the length stays at the
    // maximum, and reading ends when the decoder runs dry.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        length_ =
            av_rescale_q(stream->duration, stream->time_base, AVRational{1, codec_->sample_rate});
    else if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0)
        length_ = av_rescale_q(raw->duration, AVRational{1, AV_TIME_BASE},
                               AVRational{1, codec_->sample_rate});

    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_)
        throw FFmpegError("av_frame_alloc", AVERROR(ENOMEM));
}

FFmpegAudioFileReader::~FFmpegAudioFileReader() = default;

void FFmpegAudioFileReader::takeFrame() {
    const int channels = format_.channelCount;
    const int frames = frame_->nb_samples;
    // A frame with another channel count is dropped whole, which keeps the queues equally long;
    // `read` measures only the first.
    if (frame_->ch_layout.nb_channels != channels)
        return;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            held_[static_cast<std::size_t>(c)].push_back(sampleAt(frame_.get(), c, i, channels));
    decoded_ += frames;
}

// Asks the decoder for a frame first and feeds it a packet only when it has none ready. Returns
// true after one frame, false at the end.
bool FFmpegAudioFileReader::decodeMore() {
    while (!ended_) {
        int status = avcodec_receive_frame(codec_.get(), frame_.get());
        if (status == 0) {
            takeFrame();
            av_frame_unref(frame_.get());
            return true;
        }
        if (status == AVERROR_EOF) {
            ended_ = true;
            return false;
        }
        if (status != AVERROR(EAGAIN))
            check(status, "avcodec_receive_frame");
        // The decoder wants more input, but the file has none left, so this is the end.
        if (flushed_) {
            ended_ = true;
            return false;
        }
        status = av_read_frame(format_ctx_.get(), packet_.get());
        if (status == AVERROR_EOF) {
            // The null packet makes the decoder give out the frames it still holds; the flag stops
            // further reads of the file.
            flushed_ = true;
            check(avcodec_send_packet(codec_.get(), nullptr), "avcodec_send_packet");
            continue;
        }
        check(status, "av_read_frame");
        if (packet_->stream_index == streamIndex_) {
            status = avcodec_send_packet(codec_.get(), packet_.get());
            av_packet_unref(packet_.get());
            // A damaged packet is skipped and decoding goes on with the next; other errors are
            // thrown.
            if (status != AVERROR_INVALIDDATA)
                check(status, "avcodec_send_packet");
        } else {
            av_packet_unref(packet_.get());
        }
    }
    return false;
}

void FFmpegAudioFileReader::read(AudioBuffer& buffer) {
    // Cleared first, so that a throw leaves the buffer empty.
    buffer.setFrameLength(0);
    if (buffer.format() != format_)
        throw FFmpegError("read", AVERROR(EINVAL));
    // Stops at the stated length, leaving the encoder's padding unread: with capacity 4096, length
    // 10,000 and position 8192, 1808 frames are wanted, and the next call gives 0.
    const std::int64_t wanted = std::min(buffer.frameCapacity(), length_ - position_);
    while (static_cast<std::int64_t>(held_[0].size()) < wanted && decodeMore()) {
    }
    // Fewer than wanted when the decoder ended early.
    const std::int64_t count =
        std::min<std::int64_t>(wanted, static_cast<std::int64_t>(held_[0].size()));
    if (count <= 0)
        return;
    for (int c = 0; c < format_.channelCount; ++c) {
        auto& plane = held_[static_cast<std::size_t>(c)];
        std::copy(plane.begin(), plane.begin() + count, buffer.channel(c));
        plane.erase(plane.begin(), plane.begin() + count);
    }
    buffer.setFrameLength(count);
    position_ += count;
}

}  // namespace quillmere
