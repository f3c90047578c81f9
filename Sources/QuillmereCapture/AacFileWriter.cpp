/*
 * Encodes mono float samples to AAC and muxes the packets into an MPEG-4 file. The constructor
 * opens the encoder, then the file, and writes the header; `append` cuts the incoming sound into
 * encoder-sized frames, keeping any remainder in `pending_`. Each frame goes through `encode`,
 * which stamps it with a running sample count and calls `drain` to move finished packets to the
 * muxer. `close` must be called to complete the file: the destructor frees the FFmpeg objects but
 * writes neither the remainder nor the trailer.
 */
#include "QuillmereCapture/AacFileWriter.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "QuillmereCapture/CaptureError.hpp"
#include "QuillmereCapture/FFmpegError.hpp"

namespace quillmere {

// avformat_free_context does not close the file behind `pb`, so that comes first. `pb` is null if
// the constructor failed before opening the file or `close` has already closed it.
void AacFileWriter::FormatFree::operator()(AVFormatContext* context) const noexcept {
    if (context->pb)
        avio_closep(&context->pb);
    avformat_free_context(context);
}
void AacFileWriter::CodecFree::operator()(AVCodecContext* context) const noexcept {
    avcodec_free_context(&context);
}
void AacFileWriter::FrameFree::operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
void AacFileWriter::PacketFree::operator()(AVPacket* packet) const noexcept {
    av_packet_free(&packet);
}

namespace {
void check(int status, const char* step) {
    if (status < 0)
        throw FFmpegError(step, status);
}
}  // namespace

AacFileWriter::AacFileWriter(const std::filesystem::path& path,
                             const ChunkFormat::FileSettings& settings) {
    if (settings.formatID != "aac " || settings.channelCount != 1)
        throw CaptureError::format("この形式の音は変換できません: " + settings.formatID);

    // The encoder's statistics lines at the info level are not for the user's terminal.
    static std::once_flag quiet;
    // Runs once per process and can lower the level but not raise it, so a quieter setting such as
    // the one from FFmpegLog::silence stays in force.
    std::call_once(quiet, [] {
        if (av_log_get_level() > AV_LOG_WARNING)
            av_log_set_level(AV_LOG_WARNING);
    });

    AVFormatContext* rawFormat = nullptr;
    // The "ipod" muxer is FFmpeg's MPEG-4 audio flavour, the one it picks for ".m4a".
    check(avformat_alloc_output_context2(&rawFormat, nullptr, "ipod", path.c_str()),
          "avformat_alloc_output_context2");
    // Owned from here on, so a later throw in the constructor still frees the context.
    format_.reset(rawFormat);

    const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
    if (!encoder)
        throw FFmpegError("avcodec_find_encoder", AVERROR_ENCODER_NOT_FOUND);
    codec_.reset(avcodec_alloc_context3(encoder));
    if (!codec_)
        throw FFmpegError("avcodec_alloc_context3", AVERROR(ENOMEM));
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = static_cast<int>(settings.sampleRate);
    codec_->bit_rate = settings.bitRate;
    codec_->profile = FF_PROFILE_AAC_LOW;
    av_channel_layout_default(&codec_->ch_layout, 1);
    codec_->time_base = AVRational{1, codec_->sample_rate};
    // Such a muxer wants the codec configuration in the file header instead of in the packets. The
    // flag takes effect in avcodec_open2, so it has to be set before that call.
    if (format_->oformat->flags & AVFMT_GLOBALHEADER)
        codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(codec_.get(), encoder, nullptr), "avcodec_open2");
    // The encoder states its frame size once opened; the default of 1024 stays if it gives none.
    if (codec_->frame_size > 0)
        frameSize_ = codec_->frame_size;

    AVStream* stream = avformat_new_stream(format_.get(), nullptr);
    if (!stream)
        throw FFmpegError("avformat_new_stream", AVERROR(ENOMEM));
    streamIndex_ = stream->index;
    stream->time_base = codec_->time_base;
    // Copied after the encoder is opened, because opening it fills in the configuration data that
    // the header needs.
    check(avcodec_parameters_from_context(stream->codecpar, codec_.get()),
          "avcodec_parameters_from_context");

    // The MPEG-4 muxer goes back to the start of the file to write its index: a plain seekable
    // file, never a pipe.
    check(avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE), "avio_open");
    check(avformat_write_header(format_.get(), nullptr), "avformat_write_header");

    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_)
        throw FFmpegError("av_frame_alloc", AVERROR(ENOMEM));
    pending_.reserve(static_cast<std::size_t>(frameSize_));
}

AacFileWriter::~AacFileWriter() = default;

// Expects sound already at the encoder's rate and reads channel 0. Example with 1024-sample
// frames: if 1000 samples are pending and 3000 arrive, 24 complete the pending frame, two frames
// are encoded straight from the buffer, and the last 928 wait in `pending_`.
void AacFileWriter::append(const AudioBuffer& buffer) {
    if (closed_)
        throw FFmpegError("append", AVERROR(EINVAL));
    const float* samples = buffer.channel(0);
    if (!samples)
        throw CaptureError::format("バッファを作れません");
    std::int64_t total = buffer.frameLength(), offset = 0;
    while (offset < total) {
        // Whole frames skip the copy into `pending_`, but only when nothing older is waiting
        // there; otherwise the samples would be encoded out of order.
        if (pending_.empty() && total - offset >= frameSize_) {
            encode(samples + offset, frameSize_);
            offset += frameSize_;
            continue;
        }
        auto take = std::min<std::int64_t>(total - offset,
                                           frameSize_ - static_cast<std::int64_t>(pending_.size()));
        pending_.insert(pending_.end(), samples + offset, samples + offset + take);
        offset += take;
        if (static_cast<int>(pending_.size()) == frameSize_) {
            encode(pending_.data(), frameSize_);
            pending_.clear();
        }
    }
}

void AacFileWriter::encode(const float* samples, int count) {
    // Unreferencing also resets the frame's fields, so they are set again below. The encoder may
    // still hold a reference to the previous samples, hence a new buffer for each frame.
    av_frame_unref(frame_.get());
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = codec_->sample_rate;
    frame_->nb_samples = count;
    check(av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout), "av_channel_layout_copy");
    check(av_frame_get_buffer(frame_.get(), 0), "av_frame_get_buffer");
    std::memcpy(frame_->data[0], samples, sizeof(float) * static_cast<std::size_t>(count));
    // Timestamps count samples, matching the time base of 1/sample_rate: whole frames start at 0,
    // 1024, 2048 and so on.
    frame_->pts = nextPts_;
    nextPts_ += count;
    check(avcodec_send_frame(codec_.get(), frame_.get()), "avcodec_send_frame");
    drain();
}

void AacFileWriter::drain() {
    for (;;) {
        int status = avcodec_receive_packet(codec_.get(), packet_.get());
        // EAGAIN means the encoder wants more input before it gives another packet; EOF comes once
        // it has been flushed by `close`.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
            return;
        check(status, "avcodec_receive_packet");
        packet_->stream_index = streamIndex_;
        // The muxer may replace the stream's time base while writing the header, so it is read
        // from the stream here and not assumed equal to the encoder's.
        av_packet_rescale_ts(packet_.get(), codec_->time_base,
                             format_->streams[streamIndex_]->time_base);
        status = av_interleaved_write_frame(format_.get(), packet_.get());
        // Released before the status is checked, so a failed write does not keep the packet's
        // data.
        av_packet_unref(packet_.get());
        check(status, "av_interleaved_write_frame");
    }
}

void AacFileWriter::close() {
    if (closed_)
        return;
    // Set before the work starts: if a step below throws, a second call returns at once instead of
    // flushing the encoder again, and `append` refuses further sound.
    closed_ = true;
    if (!pending_.empty()) {
        // A frame shorter than the frame size is allowed only as the last one, which is why
        // `append` holds the remainder back until now.
        encode(pending_.data(), static_cast<int>(pending_.size()));
        pending_.clear();
    }
    // A null frame tells the encoder that the input has ended; `drain` then collects its delayed
    // packets, which must be written before the trailer.
    check(avcodec_send_frame(codec_.get(), nullptr), "avcodec_send_frame");
    drain();
    check(av_write_trailer(format_.get()), "av_write_trailer");
    // Closing flushes buffered bytes, so a write error can first show up here. It also nulls `pb`,
    // which keeps `FormatFree` from closing it a second time.
    int status = avio_closep(&format_->pb);
    check(status, "avio_closep");
}

AudioFileWriter::Factory AacFileWriter::factory() {
    return [](const std::filesystem::path& path, const ChunkFormat::FileSettings& settings) {
        return std::unique_ptr<AudioFileWriter>(std::make_unique<AacFileWriter>(path, settings));
    };
}

}  // namespace quillmere
