/*
 * Turns an audio file into interleaved float samples on demand, using FFmpeg. The constructor sets
 * up container, decoder and converter and works out where the audio ends. After that, `read` takes
 * samples from `held_` and calls `decodeFrame` when it is empty, which moves packets through the
 * decoder and converter into it. `position_` ties the calls together: `read` advances it, while
 * `seek` resets it and leaves `dropUntil_` for `decodeFrame` to trim what lies before the asked
 * time. Nothing here locks, so calls on one object must not overlap.
 */
#include "QuillmereUI/Player/AudioStreamDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "QuillmereCapture/Audio/FFmpegError.hpp"
#include "QuillmereUI/Player/FilePlayer.hpp"

namespace quillmere {

// The FFmpeg calls take the address of a pointer and null it; here that is only the parameter's
// copy, since the unique_ptr has already let go. This one closes the input file as well.
void AudioStreamDecoder::Free::operator()(AVFormatContext* context) const noexcept {
    avformat_close_input(&context);
}
void AudioStreamDecoder::Free::operator()(AVCodecContext* context) const noexcept {
    avcodec_free_context(&context);
}
void AudioStreamDecoder::Free::operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
void AudioStreamDecoder::Free::operator()(AVPacket* packet) const noexcept {
    av_packet_free(&packet);
}
void AudioStreamDecoder::Free::operator()(SwrContext* context) const noexcept {
    swr_free(&context);
}

namespace {

[[noreturn]] void unreadable(int code) {
    throw PlaybackError("音声として読めません（" + FFmpegError::describe(code) + "）");
}

}  // namespace

// Each FFmpeg object goes into its member as soon as it exists, so a throw further down still
// frees what was built before it.
AudioStreamDecoder::AudioStreamDecoder(const std::filesystem::path& file) {
    // The error_code overload keeps a filesystem failure from throwing its own type; it ends in
    // the PlaybackError below.
    std::error_code missing;
    if (!std::filesystem::is_regular_file(file, missing))
        throw PlaybackError("ファイルが見つかりません");
    AVFormatContext* raw = nullptr;
    if (int status = avformat_open_input(&raw, file.c_str(), nullptr, nullptr); status < 0)
        unreadable(status);
    // Owned only now, because avformat_open_input frees the context itself when it fails.
    format_.reset(raw);
    if (int status = avformat_find_stream_info(raw, nullptr); status < 0)
        unreadable(status);
    const AVCodec* decoder = nullptr;
    // FFmpeg picks the stream it rates best, which need not be the first one, and supplies the
    // matching decoder.
    stream_ = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream_ < 0)
        throw PlaybackError("音声がありません");
    codec_.reset(avcodec_alloc_context3(decoder));
    if (!codec_)
        unreadable(AVERROR(ENOMEM));
    AVStream* stream = raw->streams[stream_];
    if (int status = avcodec_parameters_to_context(codec_.get(), stream->codecpar); status < 0)
        unreadable(status);
    if (int status = avcodec_open2(codec_.get(), decoder, nullptr); status < 0)
        unreadable(status);
    sampleRate_ = codec_->sample_rate;
    const int inChannels = codec_->ch_layout.nb_channels;
    if (sampleRate_ <= 0 || inChannels <= 0)
        unreadable(AVERROR_INVALIDDATA);
    channels_ = std::min(inChannels, 2);

    // The container's length is what the user sees; the decoder may hand out the encoder's
    // padding after it, which is cut off.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        duration_ = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    else if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0)
        duration_ = static_cast<double>(raw->duration) / AV_TIME_BASE;
    // An exclusive end: 2.5 s at 48000 Hz gives 120000, so frame 119999 is the last one handed
    // out. With no stated length the limit is never reached and the decoder's own end decides.
    lastFrame_ = duration_ > 0 ? std::llround(duration_ * sampleRate_)
                               : std::numeric_limits<std::int64_t>::max();

    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, channels_);
    AVChannelLayout inLayout;
    if (codec_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, inChannels);
    else
        av_channel_layout_copy(&inLayout, &codec_->ch_layout);
    SwrContext* swr = nullptr;
    // Both sides use the same rate, so only sample format and channel count change. `decodeFrame`
    // relies on this when it sizes its output by the input's frame count.
    int status = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLT, sampleRate_, &inLayout,
                                     codec_->sample_fmt, sampleRate_, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (status < 0)
        unreadable(status);
    resampler_.reset(swr);
    // A down-mix may add channels up beyond full scale; keep it within.
    av_opt_set_double(swr, "rematrix_maxval", 1.0, 0);
    if (status = swr_init(swr); status < 0)
        unreadable(status);

    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_)
        unreadable(AVERROR(ENOMEM));
}

AudioStreamDecoder::~AudioStreamDecoder() = default;

void AudioStreamDecoder::seek(double seconds) {
    seconds = std::max(0.0, seconds);
    held_.clear();
    flushed_ = false;
    ended_ = false;
    AVStream* stream = format_->streams[stream_];
    // Stream timestamps need not begin at zero. With a time base of 1/1000 and a start of 500,
    // seeking to 2 s asks for timestamp 2500.
    const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    const std::int64_t target =
        start + static_cast<std::int64_t>(seconds / av_q2d(stream->time_base));
    // Backward lands at or before the target, so the surplus can be decoded and dropped; landing
    // after it would lose audio.
    av_seek_frame(format_.get(), stream_, seconds > 0 ? target : start, AVSEEK_FLAG_BACKWARD);
    // Discards frames from the old place, and lets a decoder that was drained at the end of the
    // file accept packets again.
    avcodec_flush_buffers(codec_.get());
    swr_init(resampler_.get());
    const std::int64_t frame = std::llround(seconds * sampleRate_);
    // Until a decoded frame says where it lies, assume the demuxer landed where it was asked.
    position_ = frame;
    dropUntil_ = frame;
}

bool AudioStreamDecoder::decodeFrame() {
    while (!ended_) {
        // Frames are asked for before packets are sent, so a new packet goes in only once the
        // decoder has said it needs more input.
        int status = avcodec_receive_frame(codec_.get(), frame_.get());
        if (status == 0) {
            AVStream* stream = format_->streams[stream_];
            const std::int64_t heldEnd =
                position_ + static_cast<std::int64_t>(held_.size()) / channels_;
            std::int64_t at = heldEnd;
            // After a seek the first frame tells where decoding resumed (a key frame before the
            // asked time); later frames simply follow on.
            if (held_.empty() && dropUntil_ > 0 &&
                frame_->best_effort_timestamp != AV_NOPTS_VALUE) {
                const std::int64_t start =
                    stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
                at = std::max<std::int64_t>(
                    0, std::llround(static_cast<double>(frame_->best_effort_timestamp - start) *
                                    av_q2d(stream->time_base) * sampleRate_));
                // Landing late counts as landing on the asked frame, so nothing is dropped and the
                // play position does not jump ahead.
                at = std::min(at, dropUntil_);
                position_ = at;
            }
            const int frames = frame_->nb_samples;
            converted_.resize(static_cast<std::size_t>(frames) * channels_);
            auto* out = reinterpret_cast<std::uint8_t*>(converted_.data());
            const int got =
                swr_convert(resampler_.get(), &out, frames,
                            const_cast<const std::uint8_t**>(frame_->extended_data), frames);
            av_frame_unref(frame_.get());
            if (got <= 0)
                continue;
            // Example: a seek to frame 88200 resumes at 87040 with 1024-frame blocks. The first
            // block is dropped whole and `position_` becomes 88064; the second loses 136 frames,
            // keeps 888 and starts at 88200.
            std::int64_t skip = std::max<std::int64_t>(0, dropUntil_ - at);
            skip = std::min<std::int64_t>(skip, got);
            if (held_.empty())
                position_ = at + skip;
            held_.insert(held_.end(), converted_.begin() + skip * channels_,
                         converted_.begin() + static_cast<std::ptrdiff_t>(got) * channels_);
            // Cleared only once something was kept, since the asked frame may lie several blocks
            // ahead. From then on timestamps are no longer consulted.
            if (skip < got)
                dropUntil_ = 0;
            // True can still leave `held_` empty, when the whole block was dropped; `read` checks
            // for that and asks again.
            return true;
        }
        if (status == AVERROR_EOF) {
            ended_ = true;
            return false;
        }
        if (status != AVERROR(EAGAIN))
            unreadable(status);
        if (flushed_) {
            ended_ = true;
            return false;
        }
        status = av_read_frame(format_.get(), packet_.get());
        if (status == AVERROR_EOF) {
            flushed_ = true;
            // A null packet starts draining: the decoder hands out the frames it still holds, then
            // reports its end.
            avcodec_send_packet(codec_.get(), nullptr);
            continue;
        }
        if (status < 0)
            unreadable(status);
        if (packet_->stream_index == stream_) {
            status = avcodec_send_packet(codec_.get(), packet_.get());
            av_packet_unref(packet_.get());
            // A damaged packet is skipped rather than ending playback.
            if (status < 0 && status != AVERROR_INVALIDDATA && status != AVERROR(EAGAIN))
                unreadable(status);
        } else {
            av_packet_unref(packet_.get());
        }
    }
    return false;
}

// Comes back short only when the audio ends. If decoding throws, frames already appended stay in
// `out` and `position_` has counted them.
std::size_t AudioStreamDecoder::read(std::vector<float>& out, std::size_t frames) {
    std::size_t given = 0;
    while (given < frames && position_ < lastFrame_) {
        if (held_.empty() && !decodeFrame())
            break;
        if (held_.empty())
            continue;
        const auto heldFrames = static_cast<std::int64_t>(held_.size()) / channels_;
        // Bounded by what is held, what is still wanted and the end of the audio. With 1024 frames
        // held and 512 wanted, 512 are taken and the rest wait for the next call.
        const std::int64_t take = std::min<std::int64_t>(
            {heldFrames, static_cast<std::int64_t>(frames - given), lastFrame_ - position_});
        const auto samples = static_cast<std::ptrdiff_t>(take) * channels_;
        out.insert(out.end(), held_.begin(), held_.begin() + samples);
        held_.erase(held_.begin(), held_.begin() + samples);
        position_ += take;
        given += static_cast<std::size_t>(take);
    }
    return given;
}

}  // namespace quillmere
