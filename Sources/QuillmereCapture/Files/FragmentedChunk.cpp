#include "QuillmereCapture/Files/FragmentedChunk.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "QuillmereCore/System/Date.hpp"

namespace quillmere {
namespace {

using Bytes = std::vector<std::uint8_t>;

/// Chunks are about half a megabyte; anything past this is not read at all.
constexpr std::uint64_t largestRead = 64ull * 1024 * 1024;
/// The sound of a second at the chunk's bit rate, with its share of fragment headers: only to
/// say about how much a damaged stretch held.
constexpr double bytesPerSecond = 4250;
/// Samples of one fragment at most, and bytes of one AAC packet at most (one channel).
constexpr std::uint32_t mostSamples = 4096;
constexpr std::uint32_t largestPacket = 2048;
constexpr std::uint32_t writerTimescale = 16000;
/// About the size of the writer's file header.
constexpr std::uint64_t writerHeaderBytes = 1024;

std::uint32_t be32(const Bytes& d, std::uint64_t at) {
    return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
           (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}
std::uint64_t be64(const Bytes& d, std::uint64_t at) {
    return (std::uint64_t{be32(d, at)} << 32) | be32(d, at + 4);
}

struct Box {
    std::uint64_t at = 0;
    std::uint64_t header = 8;
    std::uint64_t size = 0;  // header included
    std::string_view type;
    std::uint64_t body() const { return at + header; }
    std::uint64_t end() const { return at + size; }
};

/// The box at `at` when it lies wholly inside [at, end); its size is compared with what is left,
/// never added first, so that no value can wrap around.
std::optional<Box> boxAt(const Bytes& d, std::uint64_t at, std::uint64_t end) {
    if (at > end || end - at < 8)
        return std::nullopt;
    Box box;
    box.at = at;
    box.size = be32(d, at);
    box.type = std::string_view(reinterpret_cast<const char*>(d.data() + at + 4), 4);
    if (box.size == 1) {
        if (end - at < 16)
            return std::nullopt;
        box.size = be64(d, at + 8);
        box.header = 16;
    } else if (box.size == 0) {
        box.size = end - at;
    }
    if (box.size < box.header || box.size > end - at)
        return std::nullopt;
    return box;
}

/// The children of a container box, when they fill it exactly.
std::optional<std::vector<Box>> childrenOf(const Bytes& d, std::uint64_t from, std::uint64_t end) {
    std::vector<Box> children;
    for (std::uint64_t at = from; at < end;) {
        const auto child = boxAt(d, at, end);
        if (!child)
            return std::nullopt;
        children.push_back(*child);
        at = child->end();
    }
    return children;
}

const Box* find(const std::vector<Box>& boxes, std::string_view type) {
    for (const auto& box : boxes)
        if (box.type == type)
            return &box;
    return nullptr;
}

/// The file header as the writer writes it: "ftyp", then "moov" whose boxes down to the sample
/// description all read, with the chunk's time scale. Gives the priming of the edit list and
/// the codec setup, or none when any of it does not read.
struct Header {
    std::uint64_t end = 0;
    std::int64_t priming = 1024;
    Bytes codecSetup;
};

std::optional<Bytes> codecSetupIn(const Bytes& d, const Box& esds) {
    // A full box, then descriptors of a tag and a length of up to four bytes; the codec setup
    // is the one tagged 5, inside the decoder configuration inside the stream descriptor.
    std::uint64_t at = esds.body() + 4;
    const std::uint64_t end = esds.end();
    while (at + 2 <= end) {
        const std::uint8_t tag = d[at++];
        std::uint64_t length = 0;
        for (int i = 0; i < 4 && at < end; ++i) {
            const std::uint8_t b = d[at++];
            length = (length << 7) | (b & 0x7f);
            if (!(b & 0x80))
                break;
        }
        if (length > end - at)
            return std::nullopt;
        if (tag == 5)
            return Bytes(d.begin() + static_cast<std::ptrdiff_t>(at),
                         d.begin() + static_cast<std::ptrdiff_t>(at + length));
        if (tag == 3)
            at += 3;  // the stream's id and flags; the writer sets none of the optional parts
        else if (tag == 4)
            at += 13;  // object type, stream type, buffer size, bit rates
        else
            at += length;
    }
    return std::nullopt;
}

std::optional<Header> headerOf(const Bytes& d) {
    const auto ftyp = boxAt(d, 0, d.size());
    if (!ftyp || ftyp->type != "ftyp")
        return std::nullopt;
    const auto moov = boxAt(d, ftyp->end(), d.size());
    if (!moov || moov->type != "moov")
        return std::nullopt;
    const auto inMoov = childrenOf(d, moov->body(), moov->end());
    if (!inMoov)
        return std::nullopt;
    const Box* trak = find(*inMoov, "trak");
    if (!trak || !find(*inMoov, "mvhd") || !find(*inMoov, "mvex"))
        return std::nullopt;
    const auto inTrak = childrenOf(d, trak->body(), trak->end());
    if (!inTrak)
        return std::nullopt;
    const Box* mdia = find(*inTrak, "mdia");
    const Box* edts = find(*inTrak, "edts");
    if (!mdia || !edts)
        return std::nullopt;
    const auto inMdia = childrenOf(d, mdia->body(), mdia->end());
    const auto inEdts = childrenOf(d, edts->body(), edts->end());
    if (!inMdia || !inEdts)
        return std::nullopt;
    const Box* mdhd = find(*inMdia, "mdhd");
    const Box* minf = find(*inMdia, "minf");
    const Box* elst = find(*inEdts, "elst");
    if (!mdhd || !minf || !elst || mdhd->size < 32 || elst->size < 28)
        return std::nullopt;
    // Version 0: creation and change times of 4 bytes, then the time scale.
    if (d[mdhd->body()] != 0 || be32(d, mdhd->body() + 12) != writerTimescale)
        return std::nullopt;
    const auto inMinf = childrenOf(d, minf->body(), minf->end());
    if (!inMinf)
        return std::nullopt;
    const Box* stbl = find(*inMinf, "stbl");
    if (!stbl)
        return std::nullopt;
    const auto inStbl = childrenOf(d, stbl->body(), stbl->end());
    if (!inStbl)
        return std::nullopt;
    const Box* stsd = find(*inStbl, "stsd");
    if (!stsd || stsd->size < 16 + 36)
        return std::nullopt;
    const auto entries = childrenOf(d, stsd->body() + 8, stsd->end());
    if (!entries || entries->size() != 1 || entries->front().type != "mp4a")
        return std::nullopt;
    const Box& mp4a = entries->front();
    // An audio sample entry: 28 bytes, then its boxes.
    if (mp4a.size < mp4a.header + 28 || be32(d, mp4a.body() + 24) >> 16 != writerTimescale)
        return std::nullopt;
    const auto inMp4a = childrenOf(d, mp4a.body() + 28, mp4a.end());
    if (!inMp4a)
        return std::nullopt;
    const Box* esds = find(*inMp4a, "esds");
    if (!esds)
        return std::nullopt;
    auto setup = codecSetupIn(d, *esds);
    if (!setup || setup->size() < 2)
        return std::nullopt;
    Header header;
    header.end = moov->end();
    header.codecSetup = std::move(*setup);
    // Version 0, one entry: its segment duration, then the media time the sound starts at.
    if (d[elst->body()] == 0 && be32(d, elst->body() + 4) == 1) {
        const std::uint32_t start = be32(d, elst->body() + 12);
        if (start < 8 * FragmentedChunk::packetFrames)
            header.priming = start;
    }
    return header;
}

/// The start tag's text wherever it still reads in the file's first bytes: the header may be
/// damaged elsewhere.
std::optional<std::string> startTextIn(const Bytes& d, std::uint64_t end) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    end = std::min<std::uint64_t>(end, d.size());
    for (std::uint64_t at = 0; at + shape.size() <= end; ++at) {
        bool matches = true;
        for (std::size_t i = 0; i < shape.size() && matches; ++i) {
            const char c = static_cast<char>(d[at + i]);
            matches = shape[i] == 'd' ? (c >= '0' && c <= '9') : c == shape[i];
        }
        if (!matches)
            continue;
        std::string text(reinterpret_cast<const char*>(d.data() + at), shape.size());
        if (Date::fromISO8601(text))
            return text;
    }
    return std::nullopt;
}

/// One fragment as its header describes it: where its sound starts and the size of each packet.
struct Fragment {
    std::uint64_t dataStart = 0;
    std::vector<std::uint32_t> sizes;
};

std::optional<Fragment> fragmentOf(const Bytes& d, const Box& moof) {
    const auto inMoof = childrenOf(d, moof.body(), moof.end());
    if (!inMoof || inMoof->size() != 2)
        return std::nullopt;
    const Box* mfhd = find(*inMoof, "mfhd");
    const Box* traf = find(*inMoof, "traf");
    if (!mfhd || !traf || mfhd->size != 16)
        return std::nullopt;
    const auto inTraf = childrenOf(d, traf->body(), traf->end());
    if (!inTraf)
        return std::nullopt;
    const Box* tfhd = find(*inTraf, "tfhd");
    const Box* trun = find(*inTraf, "trun");
    if (!tfhd || !trun || tfhd->size < 16 || trun->size < 16)
        return std::nullopt;

    const std::uint32_t tfhdFlags = be32(d, tfhd->body()) & 0xffffff;
    std::uint64_t at = tfhd->body() + 8;  // flags, track
    if (be32(d, tfhd->body() + 4) != 1)
        return std::nullopt;
    std::uint64_t expected = 16;
    if (tfhdFlags & 0x01)
        expected += 8;
    if (tfhdFlags & 0x02)
        expected += 4;
    std::optional<std::uint32_t> defaultSize;
    for (const std::uint32_t flag : {0x08u, 0x10u, 0x20u})
        if (tfhdFlags & flag)
            expected += 4;
    if (tfhd->size != expected)
        return std::nullopt;
    if (tfhdFlags & 0x01)
        at += 8;
    if (tfhdFlags & 0x02)
        at += 4;
    if (tfhdFlags & 0x08)
        at += 4;
    if (tfhdFlags & 0x10)
        defaultSize = be32(d, at);

    const std::uint32_t trunFlags = be32(d, trun->body()) & 0xffffff;
    const std::uint32_t count = be32(d, trun->body() + 4);
    if (count == 0 || count > mostSamples)
        return std::nullopt;
    std::uint64_t fixed = 16;
    if (trunFlags & 0x01)
        fixed += 4;
    if (trunFlags & 0x04)
        fixed += 4;
    std::uint64_t entry = 0;
    for (const std::uint32_t flag : {0x100u, 0x200u, 0x400u, 0x800u})
        if (trunFlags & flag)
            entry += 4;
    if (trun->size != fixed + entry * count)
        return std::nullopt;
    if (!(trunFlags & 0x200) && !defaultSize)
        return std::nullopt;

    Fragment fragment;
    // The writer puts the sound right after the fragment header, behind the 8 bytes of its
    // "mdat": a damaged data offset cannot move it.
    fragment.dataStart = moof.end() + 8;
    std::uint64_t sample = trun->body() + fixed - 8;
    fragment.sizes.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i, sample += entry) {
        std::uint64_t field = sample;
        if (trunFlags & 0x100)
            field += 4;
        const std::uint32_t size = (trunFlags & 0x200) ? be32(d, field) : *defaultSize;
        if (size == 0 || size > largestPacket)
            return std::nullopt;
        fragment.sizes.push_back(size);
    }
    return fragment;
}

/// Where the next fragment header lies at or after `from`: a "moof" tag whose box reads as one.
/// The file's end when there is none.
std::uint64_t nextFragment(const Bytes& d, std::uint64_t from) {
    for (std::uint64_t at = from; at + 8 <= d.size(); ++at) {
        if (std::memcmp(d.data() + at + 4, "moof", 4) != 0)
            continue;
        if (const auto box = boxAt(d, at, d.size()); box && fragmentOf(d, *box))
            return at;
    }
    return d.size();
}

bool holdsTag(const Bytes& d, std::uint64_t from, std::uint64_t end, const char* tag) {
    for (std::uint64_t at = from; at + 8 <= end; ++at)
        if (std::memcmp(d.data() + at + 4, tag, 4) == 0)
            return true;
    return false;
}

struct CodecFree {
    void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};

/// Whether each packet decodes, in order through one decoder as a player would; none when no
/// decoder can be set up (then every packet is taken as it is).
std::optional<std::vector<bool>> decodable(const std::vector<Bytes>& packets, const Bytes& setup) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!decoder)
        return std::nullopt;
    std::unique_ptr<AVCodecContext, CodecFree> codec(avcodec_alloc_context3(decoder));
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!codec || !packet || !frame)
        return std::nullopt;
    codec->sample_rate = static_cast<int>(writerTimescale);
    av_channel_layout_default(&codec->ch_layout, 1);
    codec->extradata = static_cast<std::uint8_t*>(av_mallocz(setup.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!codec->extradata)
        return std::nullopt;
    std::memcpy(codec->extradata, setup.data(), setup.size());
    codec->extradata_size = static_cast<int>(setup.size());
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0)
        return std::nullopt;
    std::vector<bool> good;
    good.reserve(packets.size());
    for (const auto& bytes : packets) {
        av_packet_unref(packet.get());
        if (av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0)
            return std::nullopt;
        std::memcpy(packet->data, bytes.data(), bytes.size());
        bool ok = avcodec_send_packet(codec.get(), packet.get()) >= 0;
        for (;;) {
            const int status = avcodec_receive_frame(codec.get(), frame.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
                break;
            if (status < 0) {
                ok = false;
                break;
            }
            if (frame->nb_samples != FragmentedChunk::packetFrames)
                ok = false;
            av_frame_unref(frame.get());
        }
        good.push_back(ok);
    }
    return good;
}

}  // namespace

std::vector<std::uint8_t> FragmentedChunk::writerCodecSetup() {
    // AAC-LC at 16 kHz, one channel, with the implicit-SBR sync extension FFmpeg's encoder adds.
    return {0x14, 0x08, 0x56, 0xe5, 0x00};
}

std::int64_t FragmentedChunk::frames() const {
    const std::int64_t total = static_cast<std::int64_t>(packets.size()) * packetFrames - priming;
    return std::max<std::int64_t>(total, 0);
}

FragmentedChunk FragmentedChunk::read(const std::filesystem::path& file) {
    FragmentedChunk chunk;
    Bytes d;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return chunk;
        d.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (d.size() > largestRead)
            d.resize(largestRead);
    }

    std::uint64_t at = 0;
    if (const auto header = headerOf(d)) {
        at = header->end;
        chunk.priming = header->priming;
        chunk.codecSetup = header->codecSetup;
    } else {
        at = nextFragment(d, 0);
        if (at == d.size() && !holdsTag(d, 0, d.size(), "moof"))
            return chunk;  // no fragment: the usual form, or cut off before its first second
        chunk.headerRebuilt = true;
        chunk.codecSetup = writerCodecSetup();
        chunk.unreadBytes += at;
        // More than a header's worth before the first fragment that reads: a fragment too.
        if (at > writerHeaderBytes) {
            ++chunk.skippedFragments;
            chunk.secondsUnread += static_cast<double>(at - writerHeaderBytes) / bytesPerSecond;
        }
    }
    chunk.startText = startTextIn(d, at);
    chunk.fragmented = true;

    // Candidate packets with the fragment they came from; decoded below.
    std::vector<Bytes> packets;
    while (at < d.size()) {
        const auto box = boxAt(d, at, d.size());
        const auto fragment = box && box->type == "moof" ? fragmentOf(d, *box) : std::nullopt;
        if (fragment) {
            ++chunk.fragments;
            std::uint64_t sample = fragment->dataStart;
            bool torn = false;
            for (const std::uint32_t size : fragment->sizes) {
                if (sample > d.size() || size > d.size() - sample) {
                    torn = true;  // the file ends inside this fragment's sound
                    break;
                }
                packets.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(sample),
                                     d.begin() + static_cast<std::ptrdiff_t>(sample + size));
                sample += size;
            }
            if (torn)
                break;
            at = sample;
            continue;
        }
        if (box && (box->type == "free" || box->type == "skip" || box->type == "mfra" ||
                    box->type == "sidx")) {
            at = box->end();
            continue;
        }
        // Not what the writer writes here: damage, or the torn end of a write. A fragment
        // further on says it was damage; without one, what is left is damage only when it
        // still holds the sound of a fragment, which a write cut off in its header never does.
        const std::uint64_t next = nextFragment(d, at + 1);
        if (next != d.size() || holdsTag(d, at, d.size(), "mdat")) {
            ++chunk.skippedFragments;
            chunk.unreadBytes += next - at;
            chunk.secondsUnread += static_cast<double>(next - at) / bytesPerSecond;
        }
        at = next;
    }

    const auto good = decodable(packets, chunk.codecSetup);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (good && !(*good)[i]) {
            ++chunk.droppedPackets;
            chunk.unreadBytes += packets[i].size();
            chunk.secondsUnread += static_cast<double>(packetFrames) / writerTimescale;
            continue;
        }
        chunk.packets.push_back(std::move(packets[i]));
    }
    return chunk;
}

}  // namespace quillmere
