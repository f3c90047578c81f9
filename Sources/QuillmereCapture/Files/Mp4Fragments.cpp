#include "QuillmereCapture/Files/Mp4Fragments.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "QuillmereCapture/Audio/FFmpegError.hpp"

namespace quillmere::Mp4Fragments {
namespace {

namespace fs = std::filesystem;

struct InputClose {
    void operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }
};
struct OutputFree {
    void operator()(AVFormatContext* context) const noexcept {
        if (context->pb)
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
struct PacketFree {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
struct CodecFree {
    void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

void check(int status, const char* step) {
    if (status < 0)
        throw FFmpegError(step, status);
}

std::unique_ptr<AVFormatContext, InputClose> openInput(const fs::path& file) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0)
        return nullptr;
    std::unique_ptr<AVFormatContext, InputClose> input(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0)
        return nullptr;
    return input;
}

/// Whether one packet decodes whole on its own. Only the last packet read from a file cut off
/// mid-write can be short, and AAC packets decode independently enough to tell.
bool decodes(const AVCodecParameters* parameters, const AVPacket* packet) {
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder)
        return false;
    std::unique_ptr<AVCodecContext, CodecFree> codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), parameters) < 0 ||
        avcodec_open2(codec.get(), decoder, nullptr) < 0)
        return false;
    return avcodec_send_packet(codec.get(), packet) >= 0;
}

}  // namespace

std::string startText(Date time) {
    const double seconds = std::floor(time.secondsSince1970);
    std::string text = Date(seconds).iso8601();
    const int millis =
        std::clamp(static_cast<int>(std::lround((time.secondsSince1970 - seconds) * 1000)), 0, 999);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", millis);
    text.insert(text.size() - 1, fraction);  // before the closing "Z"
    return text;
}

bool isFragmented(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::uint64_t at = 0;
    for (;;) {
        std::array<unsigned char, 16> head{};
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(head.data()), 8))
            return false;
        std::uint64_t size = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                             (std::uint64_t{head[2]} << 8) | head[3];
        const std::string type(reinterpret_cast<const char*>(head.data()) + 4, 4);
        if (type == "moof")
            return true;
        if (size == 1) {
            if (!in.read(reinterpret_cast<char*>(head.data()) + 8, 8))
                return false;
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = (size << 8) | head[static_cast<std::size_t>(i)];
        }
        if (size < 8)  // 0: the box runs to the end of the file
            return false;
        at += size;
    }
}

std::optional<Date> startOf(const fs::path& file) {
    const auto input = openInput(file);
    if (!input)
        return std::nullopt;
    const AVDictionaryEntry* tag = av_dict_get(input->metadata, startTag, nullptr, 0);
    if (!tag || !tag->value)
        return std::nullopt;
    return Date::fromISO8601(tag->value);
}

std::int64_t rewrite(const fs::path& source, const fs::path& target,
                     std::optional<std::int64_t> length) {
    const auto input = openInput(source);
    if (!input)
        return 0;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        return 0;
    const AVStream* from = input->streams[index];
    if (from->codecpar->codec_id != AV_CODEC_ID_AAC || from->codecpar->sample_rate <= 0)
        return 0;

    // Read first, so that a file with no sound leaves nothing behind; a chunk is at most
    // half a megabyte of packets.
    std::vector<Packet> packets;
    for (;;) {
        Packet packet(av_packet_alloc());
        if (!packet)
            throw FFmpegError("av_packet_alloc", AVERROR(ENOMEM));
        if (av_read_frame(input.get(), packet.get()) < 0)
            break;  // the end, or where the file was cut off
        if (packet->stream_index != index || packet->size <= 0 ||
            (packet->flags & AV_PKT_FLAG_CORRUPT))
            continue;
        packets.push_back(std::move(packet));
    }
    if (!packets.empty() && !decodes(from->codecpar, packets.back().get()))
        packets.pop_back();
    if (packets.empty())
        return 0;

    const auto fail = [&](int status, const char* step) {
        if (status >= 0)
            return;
        std::error_code ignored;
        fs::remove(target, ignored);
        throw FFmpegError(step, status);
    };
    std::int64_t frames = 0;
    {
        AVFormatContext* raw = nullptr;
        // The muxer only looks at the name to warn that it is no ".m4a": the file beside the
        // chunk becomes one by the rename.
        check(avformat_alloc_output_context2(&raw, nullptr, "ipod", "chunk.m4a"),
              "avformat_alloc_output_context2");
        std::unique_ptr<AVFormatContext, OutputFree> output(raw);
        AVStream* to = avformat_new_stream(raw, nullptr);
        if (!to)
            throw FFmpegError("avformat_new_stream", AVERROR(ENOMEM));
        check(avcodec_parameters_copy(to->codecpar, from->codecpar), "avcodec_parameters_copy");
        to->codecpar->codec_tag = 0;
        to->time_base = from->time_base;
        if (const AVDictionaryEntry* tag = av_dict_get(input->metadata, startTag, nullptr, 0))
            av_dict_set(&raw->metadata, startTag, tag->value, 0);
        fail(avio_open(&raw->pb, target.c_str(), AVIO_FLAG_WRITE), "avio_open");
        fail(avformat_write_header(raw, nullptr), "avformat_write_header");
        const AVRational frameBase{1, from->codecpar->sample_rate};
        for (auto& packet : packets) {
            // The first packet starts before 0 by the encoder's priming, as the encoder stamped
            // it: the end of the last one is the length of the sound.
            if (packet->pts != AV_NOPTS_VALUE) {
                if (&packet == &packets.back() && length) {
                    const std::int64_t end = av_rescale_q(*length, frameBase, from->time_base);
                    if (end > packet->pts && end < packet->pts + packet->duration)
                        packet->duration = end - packet->pts;
                }
                frames = av_rescale_q(packet->pts + packet->duration, from->time_base, frameBase);
            }
            packet->stream_index = to->index;
            av_packet_rescale_ts(packet.get(), from->time_base, to->time_base);
            fail(av_write_frame(raw, packet.get()), "av_write_frame");
        }
        fail(av_write_trailer(raw), "av_write_trailer");
        fail(avio_closep(&raw->pb), "avio_closep");
    }
    return frames;
}

void mend(const fs::path& file, std::optional<std::int64_t> length) {
    if (!isFragmented(file))
        return;
    const fs::path whole(file.string() + ".whole");
    if (rewrite(file, whole, length) == 0)
        return;
    // On the disk before it replaces the fragmented file, which holds the same sound.
    if (const int fd = ::open(whole.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
    fs::rename(whole, file);
}

}  // namespace quillmere::Mp4Fragments
