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
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCapture/Audio/FFmpegError.hpp"
#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCapture/Files/FragmentedChunk.hpp"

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
    std::error_code error;
    const std::uintmax_t fileSize = fs::file_size(file, error);
    if (error)
        return false;
    std::ifstream in(file, std::ios::binary);
    std::uint64_t at = 0;
    // Every size is compared with what is left of the file before the walk moves on, so no
    // size, however large, can wrap the position around.
    while (at < fileSize && fileSize - at >= 8) {
        std::array<unsigned char, 16> head{};
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(head.data()), 8))
            return false;
        std::uint64_t size = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                             (std::uint64_t{head[2]} << 8) | head[3];
        const std::string type(reinterpret_cast<const char*>(head.data()) + 4, 4);
        if (type == "moof")
            return true;
        std::uint64_t header = 8;
        if (size == 1) {
            if (!in.read(reinterpret_cast<char*>(head.data()) + 8, 8))
                return false;
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = (size << 8) | head[static_cast<std::size_t>(i)];
            header = 16;
        }
        if (size == 0)  // the box runs to the end of the file
            return false;
        if (size < header || size > fileSize - at)
            break;  // no box: a fragment further on, if any, is found by its tag
        at += size;
    }
    if (at >= fileSize)
        return false;
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return rest.find("moof") != std::string::npos;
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

namespace {

/// The sound to write: packets in order, the codec setup, the priming, the start tag.
struct Sound {
    std::vector<Packet> packets;
    std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> parameters{
        avcodec_parameters_alloc(), [](AVCodecParameters* p) { avcodec_parameters_free(&p); }};
    AVRational timeBase{1, 16000};
    std::optional<std::string> startText;
};

/// The packets of a fragmented chunk, as read fragment by fragment, time-stamped one after the
/// other from the priming on.
Sound soundOf(const FragmentedChunk& chunk) {
    Sound sound;
    AVCodecParameters* p = sound.parameters.get();
    if (!p)
        throw FFmpegError("avcodec_parameters_alloc", AVERROR(ENOMEM));
    p->codec_type = AVMEDIA_TYPE_AUDIO;
    p->codec_id = AV_CODEC_ID_AAC;
    p->profile = FF_PROFILE_AAC_LOW;
    p->sample_rate = 16000;
    p->frame_size = static_cast<int>(FragmentedChunk::packetFrames);
    av_channel_layout_default(&p->ch_layout, 1);
    p->extradata =
        static_cast<std::uint8_t*>(av_mallocz(chunk.codecSetup.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!p->extradata)
        throw FFmpegError("av_mallocz", AVERROR(ENOMEM));
    std::copy(chunk.codecSetup.begin(), chunk.codecSetup.end(), p->extradata);
    p->extradata_size = static_cast<int>(chunk.codecSetup.size());
    sound.startText = chunk.startText;
    std::int64_t pts = -chunk.priming;
    for (const auto& bytes : chunk.packets) {
        Packet packet(av_packet_alloc());
        if (!packet || av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0)
            throw FFmpegError("av_new_packet", AVERROR(ENOMEM));
        std::copy(bytes.begin(), bytes.end(), packet->data);
        packet->pts = packet->dts = pts;
        packet->duration = FragmentedChunk::packetFrames;
        packet->flags |= AV_PKT_FLAG_KEY;
        pts += FragmentedChunk::packetFrames;
        sound.packets.push_back(std::move(packet));
    }
    return sound;
}

/// The packets as FFmpeg's reader gives them, for a file of the usual form.
std::optional<Sound> demuxedSound(const fs::path& source) {
    const auto input = openInput(source);
    if (!input)
        return std::nullopt;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        return std::nullopt;
    const AVStream* from = input->streams[index];
    if (from->codecpar->codec_id != AV_CODEC_ID_AAC || from->codecpar->sample_rate <= 0)
        return std::nullopt;
    Sound sound;
    if (!sound.parameters ||
        avcodec_parameters_copy(sound.parameters.get(), from->codecpar) < 0)
        throw FFmpegError("avcodec_parameters_copy", AVERROR(ENOMEM));
    sound.timeBase = from->time_base;
    if (const AVDictionaryEntry* tag = av_dict_get(input->metadata, startTag, nullptr, 0))
        sound.startText = tag->value;
    for (;;) {
        Packet packet(av_packet_alloc());
        if (!packet)
            throw FFmpegError("av_packet_alloc", AVERROR(ENOMEM));
        if (av_read_frame(input.get(), packet.get()) < 0)
            break;  // the end, or where the file was cut off
        if (packet->stream_index != index || packet->size <= 0 ||
            (packet->flags & AV_PKT_FLAG_CORRUPT) || packet->pts == AV_NOPTS_VALUE)
            continue;
        sound.packets.push_back(std::move(packet));
    }
    // Only the last packet read from a file cut off mid-write can be short.
    if (!sound.packets.empty() && !decodes(from->codecpar, sound.packets.back().get()))
        sound.packets.pop_back();
    return sound;
}

/// Writes `sound` into a new file of the usual form at `target`; the frames it holds. Nothing
/// is left at `target` unless that is more than 0.
std::int64_t write(Sound& sound, const fs::path& target, std::optional<std::int64_t> length) {
    const std::int64_t rate = sound.parameters->sample_rate;
    if (sound.packets.empty() || rate <= 0)
        return 0;
    const AVRational frameBase{1, static_cast<int>(rate)};
    // The first packet starts before 0 by the encoder's priming, as the encoder stamped it: the
    // end of the last one is the length of the sound.
    Packet& last = sound.packets.back();
    if (length) {
        const std::int64_t end = av_rescale_q(*length, frameBase, sound.timeBase);
        if (end > last->pts && end < last->pts + last->duration)
            last->duration = end - last->pts;
    }
    const std::int64_t frames = av_rescale_q(last->pts + last->duration, sound.timeBase, frameBase);
    if (frames <= 0)
        return 0;  // the priming alone: no sound

    const auto fail = [&](int status, const char* step) {
        if (status >= 0)
            return;
        std::error_code ignored;
        fs::remove(target, ignored);
        throw FFmpegError(step, status);
    };
    AVFormatContext* raw = nullptr;
    // The muxer only looks at the name to warn that it is no ".m4a": the file beside the
    // chunk becomes one by the rename.
    check(avformat_alloc_output_context2(&raw, nullptr, "ipod", "chunk.m4a"),
          "avformat_alloc_output_context2");
    std::unique_ptr<AVFormatContext, OutputFree> output(raw);
    AVStream* to = avformat_new_stream(raw, nullptr);
    if (!to)
        throw FFmpegError("avformat_new_stream", AVERROR(ENOMEM));
    check(avcodec_parameters_copy(to->codecpar, sound.parameters.get()), "avcodec_parameters_copy");
    to->codecpar->codec_tag = 0;
    to->time_base = sound.timeBase;
    if (sound.startText)
        av_dict_set(&raw->metadata, startTag, sound.startText->c_str(), 0);
    fail(avio_open(&raw->pb, target.c_str(), AVIO_FLAG_WRITE), "avio_open");
    fail(avformat_write_header(raw, nullptr), "avformat_write_header");
    for (auto& packet : sound.packets) {
        packet->stream_index = to->index;
        av_packet_rescale_ts(packet.get(), sound.timeBase, to->time_base);
        fail(av_write_frame(raw, packet.get()), "av_write_frame");
    }
    fail(av_write_trailer(raw), "av_write_trailer");
    fail(avio_closep(&raw->pb), "avio_closep");
    return frames;
}

void syncFile(const fs::path& file) {
    if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

/// What could not be read, in the user's words.
std::string damageText(const FragmentedChunk& chunk) {
    std::vector<std::string> parts;
    if (chunk.headerRebuilt)
        parts.push_back("ファイルの頭の部分が傷んでいたため、録音の形から作り直しました");
    if (chunk.skippedFragments > 0)
        parts.push_back("読めない区切り " + std::to_string(chunk.skippedFragments) + " 個を飛ばしました");
    if (chunk.droppedPackets > 0)
        parts.push_back("音にならない所 " + std::to_string(chunk.droppedPackets) + " 個を除きました");
    std::string text;
    for (const auto& part : parts)
        text += (text.empty() ? "" : "。") + part;
    return text;
}

/// Keeps the original of `file` in the damaged folder with a line beside it; throws when it
/// cannot be kept.
fs::path setAside(const fs::path& file, const std::string& line) {
    const fs::path folder = damagedFolderOf(file);
    fs::create_directories(folder);
    const fs::path kept = folder / file.filename();
    std::error_code error;
    fs::remove(kept, error);
    // A second name for the same data needs no room; a copy is the way where links are not.
    fs::create_hard_link(file, kept, error);
    if (error)
        fs::copy_file(file, kept);
    std::ofstream(fs::path(kept.string() + ".txt")) << line << '\n';
    return kept;
}

}  // namespace

std::int64_t rewrite(const fs::path& source, const fs::path& target,
                     std::optional<std::int64_t> length) {
    const FragmentedChunk chunk = FragmentedChunk::read(source);
    if (chunk.fragmented) {
        Sound sound = soundOf(chunk);
        return write(sound, target, chunk.whole() ? length : std::nullopt);
    }
    auto sound = demuxedSound(source);
    return sound ? write(*sound, target, length) : 0;
}

std::int64_t framesReadable(const fs::path& file) {
    std::int64_t frames = 0;
    try {
        auto reader = AudioFileReader::open(file);
        const AudioFormat format = reader->processingFormat();
        if (format.sampleRate <= 0 || format.channelCount <= 0)
            return 0;
        AudioBuffer buffer(format, 16384);
        for (reader->read(buffer); buffer.frameLength() > 0; reader->read(buffer))
            frames += buffer.frameLength();
    } catch (const std::exception&) {
        // What decoded before the error is what a reader gets.
    }
    return frames;
}

fs::path damagedFolderOf(const fs::path& file) { return file.parent_path() / "damaged"; }

Mended mend(const fs::path& file, std::optional<std::int64_t> length) {
    Mended mended;
    const FragmentedChunk chunk = FragmentedChunk::read(file);
    if (!chunk.fragmented)
        return mended;
    mended.holdsFragments = chunk.fragments > 0 || chunk.skippedFragments > 0;
    mended.originalFrames = framesReadable(file);
    mended.frames = mended.originalFrames;
    mended.secondsUnread = chunk.secondsUnread;
    if (!chunk.whole())
        mended.damage = damageText(chunk);

    const fs::path whole(file.string() + ".whole");
    const auto discard = [&] {
        std::error_code ignored;
        fs::remove(whole, ignored);
    };
    // The new form must hold all that was read, and no less than the file gave as it was;
    // FFmpeg reads a fragmented file's priming as sound, which the new form hides.
    const auto holds = [&](std::int64_t frames) {
        return frames > 0 && frames + chunk.priming >= mended.originalFrames &&
               framesReadable(whole) == frames;
    };
    Sound sound = soundOf(chunk);
    std::int64_t frames = write(sound, whole, chunk.whole() ? length : std::nullopt);
    if (!holds(frames)) {
        discard();
        // FFmpeg's own reading, for a file it reads further than the fragments do.
        auto demuxed = demuxedSound(file);
        frames = demuxed ? write(*demuxed, whole, length) : 0;
        if (!holds(frames)) {
            discard();
            return mended;
        }
    }
    // On the disk before it replaces the fragmented file, which holds the same sound.
    syncFile(whole);
    if (!chunk.whole()) {
        const std::string line =
            (chunk.startText ? *chunk.startText + " に始まる録音: " : std::string()) +
            mended.damage + "。読めた " + secondsText(static_cast<double>(frames) / 16000) +
            " 秒を録音として渡し、読めなかった所（約 " + secondsText(chunk.secondsUnread) +
            " 秒）はこの元のファイルに残っています";
        try {
            mended.setAside = setAside(file, line);
        } catch (...) {
            discard();
            throw;
        }
    }
    try {
        fs::rename(whole, file);
    } catch (...) {
        discard();
        throw;
    }
    mended.replaced = true;
    mended.frames = frames;
    return mended;
}

}  // namespace quillmere::Mp4Fragments
