/*
 * Encodes mono float sound and muxes it into a file with libavcodec and libavformat. The
 * constructor builds the whole chain and writes the container header; samples then go from
 * `append` through `pending_` to `encode`, which sends one frame, and on to `drain`, which passes
 * finished packets to the muxer. `close` pushes out the remainder and the encoder's delayed
 * packets before the trailer. These steps share one frame, one packet and one codec context
 * without a lock, so calls must not overlap.
 */
#include "QuillmereCapture/Files/FFmpegAudioFileWriter.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCapture/Audio/FFmpegError.hpp"

namespace quillmere {

void FFmpegAudioFileWriter::FormatFree::operator()(AVFormatContext* context) const noexcept {
    // `avformat_free_context` does not close an output opened with `avio_open`. `pb` is null when
    // construction failed before the open, or once `close` has run.
    if (context->pb)
        avio_closep(&context->pb);
    avformat_free_context(context);
}
void FFmpegAudioFileWriter::CodecFree::operator()(AVCodecContext* context) const noexcept {
    avcodec_free_context(&context);
}
void FFmpegAudioFileWriter::FrameFree::operator()(AVFrame* frame) const noexcept {
    av_frame_free(&frame);
}
void FFmpegAudioFileWriter::PacketFree::operator()(AVPacket* packet) const noexcept {
    av_packet_free(&packet);
}

namespace {
// FFmpeg reports failure as a negative number. Zero and positive results pass, since
// `avformat_write_header` may return 1 on success.
void check(int status, const char* step) {
    if (status < 0)
        throw FFmpegError(step, status);
}

std::string lowerExtension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // `std::tolower` is undefined for negative values, hence the unsigned char. The dot stays:
    // "Take.M4A" gives ".m4a".
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

/// FFmpeg's container for the file name: its MPEG-4 audio flavour for ".m4a" (the one it would
/// guess too), CAF for ".caf", else its own guess.
std::string muxerFor(const std::filesystem::path& path) {
    const std::string ext = lowerExtension(path);
    if (ext == ".m4a")
        return "ipod";
    if (ext == ".caf")
        return "caf";
    return {};
}

/// Mono float samples are laid out the same planar or interleaved, so either serves.
AVSampleFormat floatFormatOf(const AVCodec* encoder) {
    // A null list means the encoder does not state its formats, so planar float is tried and
    // `avcodec_open2` decides.
    if (!encoder->sample_fmts)
        return AV_SAMPLE_FMT_FLTP;
    for (const AVSampleFormat* f = encoder->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (*f == AV_SAMPLE_FMT_FLTP)
            return *f;
    for (const AVSampleFormat* f = encoder->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (*f == AV_SAMPLE_FMT_FLT)
            return *f;
    return AV_SAMPLE_FMT_NONE;
}
}  // namespace

FFmpegAudioFileWriter::FFmpegAudioFileWriter(const std::filesystem::path& path,
                                             const ChunkFormat::FileSettings& settings,
                                             const Muxing& muxing) {
    const char* encoderName = settings.formatID == "aac "   ? "aac"
                              : settings.formatID == "opus" ? "libopus"
                                                            : nullptr;
    // Checked before any file is touched. `encode` relies on the single channel: it fills only the
    // first plane.
    if (!encoderName || settings.channelCount != 1)
        throw CaptureError::format("この形式の音は変換できません: " + settings.formatID);

    // The encoder's statistics lines at the info level are not for the user's terminal.
    static std::once_flag quiet;
    // The log level is global to the process, so it is set at most once here and only lowered; a
    // quieter level already chosen stays.
    std::call_once(quiet, [] {
        if (av_log_get_level() > AV_LOG_WARNING)
            av_log_set_level(AV_LOG_WARNING);
    });

    AVFormatContext* rawFormat = nullptr;
    const std::string container = muxing.muxer.empty() ? muxerFor(path) : muxing.muxer;
    check(avformat_alloc_output_context2(
              &rawFormat, nullptr, container.empty() ? nullptr : container.c_str(), path.c_str()),
          "avformat_alloc_output_context2");
    format_.reset(rawFormat);

    const AVCodec* encoder = avcodec_find_encoder_by_name(encoderName);
    if (!encoder)
        throw FFmpegError("avcodec_find_encoder", AVERROR_ENCODER_NOT_FOUND);
    const AVSampleFormat sampleFormat = floatFormatOf(encoder);
    if (sampleFormat == AV_SAMPLE_FMT_NONE)
        throw CaptureError::format("この形式の音は変換できません: " + settings.formatID);
    sampleFormat_ = sampleFormat;
    codec_.reset(avcodec_alloc_context3(encoder));
    if (!codec_)
        throw FFmpegError("avcodec_alloc_context3", AVERROR(ENOMEM));
    codec_->sample_fmt = sampleFormat;
    codec_->sample_rate = static_cast<int>(settings.sampleRate);
    codec_->bit_rate = settings.bitRate;
    if (settings.formatID == "aac ")
        codec_->profile = FF_PROFILE_AAC_LOW;
    av_channel_layout_default(&codec_->ch_layout, 1);
    // One tick is one sample, which lets `nextPts_` serve as both timestamp and sample count: at
    // 16000 Hz, pts 1024 is 64 ms.
    codec_->time_base = AVRational{1, codec_->sample_rate};
    // Must be set before the encoder opens, so that its setup data lands in the codec context,
    // from which the stream parameters are copied below.
    if (format_->oformat->flags & AVFMT_GLOBALHEADER)
        codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(codec_.get(), encoder, nullptr), "avcodec_open2");
    // Known only after opening. Zero means the encoder accepts any size, and the default of 1024
    // stays.
    if (codec_->frame_size > 0)
        frameSize_ = codec_->frame_size;
    shortLastFrame_ = (encoder->capabilities &
                       (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE));

    AVStream* stream = avformat_new_stream(format_.get(), nullptr);
    if (!stream)
        throw FFmpegError("avformat_new_stream", AVERROR(ENOMEM));
    streamIndex_ = stream->index;
    stream->time_base = codec_->time_base;
    check(avcodec_parameters_from_context(stream->codecpar, codec_.get()),
          "avcodec_parameters_from_context");

    for (const auto& [key, value] : muxing.metadata)
        check(av_dict_set(&format_->metadata, key.c_str(), value.c_str(), 0), "av_dict_set");

    // The file is created or emptied only here, so an encoder that cannot be opened leaves an
    // existing file as it was.
    check(avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE), "avio_open");
    if (muxing.syncWrites)
        syncFile_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    AVDictionary* options = nullptr;
    for (const auto& [key, value] : muxing.options)
        av_dict_set(&options, key.c_str(), value.c_str(), 0);
    // The muxer removes the options it recognises; what remains in the dictionary was not
    // understood. The count is taken before the dictionary is freed, and a header error is
    // reported ahead of leftover options.
    const int status = avformat_write_header(format_.get(), &options);
    const bool unused = av_dict_count(options) > 0;
    av_dict_free(&options);
    check(status, "avformat_write_header");
    if (unused)
        throw FFmpegError("avformat_write_header", AVERROR_OPTION_NOT_FOUND);

    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_)
        throw FFmpegError("av_frame_alloc", AVERROR(ENOMEM));
    pending_.reserve(static_cast<std::size_t>(frameSize_));
}

FFmpegAudioFileWriter::FFmpegAudioFileWriter(const std::filesystem::path& path,
                                             const ChunkFormat::FileSettings& settings)
    : FFmpegAudioFileWriter(path, settings, Muxing{}) {}

FFmpegAudioFileWriter::~FFmpegAudioFileWriter() {
    if (syncFile_ >= 0)
        ::close(syncFile_);
}

void FFmpegAudioFileWriter::append(const AudioBuffer& buffer) {
    if (closed_)
        throw FFmpegError("append", AVERROR(EINVAL));
    const float* samples = buffer.channel(0);
    if (!samples)
        throw CaptureError::format("バッファを作れません");
    std::int64_t total = buffer.frameLength(), offset = 0;
    while (offset < total) {
        // Whole frames skip the copy, but only with nothing pending, or samples would overtake
        // earlier ones. With frames of 1024, 100 pending and 2500 arriving: 924 complete the first
        // frame, 1024 go directly, 552 wait.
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

void FFmpegAudioFileWriter::encode(const float* samples, int count) {
    // The encoder may still hold a reference to the last buffer, so each frame gets a new one.
    // Format, layout and sample count must be set before `av_frame_get_buffer`, which derives the
    // size from them.
    av_frame_unref(frame_.get());
    frame_->format = sampleFormat_;
    frame_->sample_rate = codec_->sample_rate;
    frame_->nb_samples = count;
    check(av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout), "av_channel_layout_copy");
    check(av_frame_get_buffer(frame_.get(), 0), "av_frame_get_buffer");
    std::memcpy(frame_->data[0], samples, sizeof(float) * static_cast<std::size_t>(count));
    frame_->pts = nextPts_;
    nextPts_ += count;
    check(avcodec_send_frame(codec_.get(), frame_.get()), "avcodec_send_frame");
    drain();
}

void FFmpegAudioFileWriter::drain() {
    for (;;) {
        int status = avcodec_receive_packet(codec_.get(), packet_.get());
        // EAGAIN means the encoder wants more input, EOF that it is fully flushed. Emptying it
        // after each frame keeps the next `avcodec_send_frame` from being refused.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
            return;
        check(status, "avcodec_receive_packet");
        packet_->stream_index = streamIndex_;
        // The muxer may replace the stream's time base while writing the header. From 1/16000 to
        // 1/48000, pts 320 becomes 960.
        av_packet_rescale_ts(packet_.get(), codec_->time_base,
                             format_->streams[streamIndex_]->time_base);
        status = av_interleaved_write_frame(format_.get(), packet_.get());
        av_packet_unref(packet_.get());
        check(status, "av_interleaved_write_frame");
        // Most packets stay with the muxer until their fragment is cut; only a grown file is
        // handed to the disk. A failure to sync is no failure to write: the data is written.
        if (syncFile_ >= 0 && format_->pb) {
            const std::int64_t written = avio_tell(format_->pb);
            if (written > synced_) {
                ::fdatasync(syncFile_);
                synced_ = written;
            }
        }
    }
}

void FFmpegAudioFileWriter::close() {
    if (closed_)
        return;
    // Set before the work, so a `close` that throws is not run again on an encoder already
    // flushed.
    closed_ = true;
    if (!pending_.empty()) {
        // With 300 samples pending and frames of 1024, 724 zeros are added, and `framesEncoded`
        // counts them too.
        if (!shortLastFrame_)
            pending_.resize(static_cast<std::size_t>(frameSize_), 0.0f);
        encode(pending_.data(), static_cast<int>(pending_.size()));
        pending_.clear();
    }
    // A null frame starts the flush; its packets must reach the muxer before the trailer.
    check(avcodec_send_frame(codec_.get(), nullptr), "avcodec_send_frame");
    drain();
    check(av_write_trailer(format_.get()), "av_write_trailer");
    // Flushes the last buffered bytes, so a late write error can surface here. It also nulls `pb`,
    // after which `broken` returns false.
    int status = avio_closep(&format_->pb);
    check(status, "avio_closep");
}

bool FFmpegAudioFileWriter::broken() const {
    return format_ && format_->pb && format_->pb->error < 0;
}

AudioFileWriter::Factory FFmpegAudioFileWriter::factory() {
    return [](const std::filesystem::path& path, const ChunkFormat::FileSettings& settings) {
        return std::unique_ptr<AudioFileWriter>(
            std::make_unique<FFmpegAudioFileWriter>(path, settings));
    };
}

}  // namespace quillmere
