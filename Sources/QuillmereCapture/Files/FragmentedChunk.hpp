#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

/// What can still be read from a chunk file in the fragmented form the chunk writer writes while
/// a chunk is open: a file header ("ftyp", "moov"), then pairs of a fragment header ("moof") and
/// its sound ("mdat"), each about a second of AAC packets. Read box by box with the writer's own
/// layout in mind, so that damage costs only what it touched: a fragment whose header does not
/// read is skipped and the next one found by its tag, a header that does not read is replaced by
/// the form the writer always writes, and a file cut off anywhere keeps every whole packet before
/// the cut. Every box size is checked against what is left of the file, so no size, however
/// large, moves the reading backwards or past the end.
struct FragmentedChunk {
    /// The AAC packets that read, in order, each with its bytes as written.
    std::vector<std::vector<std::uint8_t>> packets;
    /// The codec's setup bytes (AudioSpecificConfig): the header's, or the writer's fixed ones.
    std::vector<std::uint8_t> codecSetup;
    /// Frames of encoder priming before the sound starts, as the header's edit list says.
    std::int64_t priming = 1024;
    /// The start tag's text ("2027-01-15T08:00:00.250Z"), when it still reads.
    std::optional<std::string> startText;

    /// Fragments found (read or skipped).
    int fragments = 0;
    /// Fragments skipped because their header or sound did not read.
    int skippedFragments = 0;
    /// Packets that were present whole but did not decode, and were left out.
    int droppedPackets = 0;
    /// Whether the file header did not read and the writer's fixed form took its place.
    bool headerRebuilt = false;
    /// Bytes inside the file that belong to no packet kept, a torn end not counted.
    std::uint64_t unreadBytes = 0;
    /// Estimated seconds of sound that the file held but could not be read.
    double secondsUnread = 0;

    /// Whether the file is of the fragmented form at all (a "moof" tag anywhere after its
    /// header): false for the usual form and for a file cut off before its first fragment.
    bool fragmented = false;

    /// Whether every packet the file holds whole was read: no fragment skipped, no packet
    /// dropped, the header as written. A torn end (what a cut write leaves) is no damage: the
    /// bytes past the last whole packet hold no sound anyone could read.
    bool whole() const { return skippedFragments == 0 && droppedPackets == 0 && !headerRebuilt; }

    /// Frames of sound the packets hold, the priming taken off; never negative.
    std::int64_t frames() const;

    /// Reads `file`; an empty result (no packets, `fragmented` false) for a file that cannot be
    /// opened or holds no fragment.
    static FragmentedChunk read(const std::filesystem::path& file);

    /// The codec setup the chunk writer always writes: AAC-LC, 16 kHz, one channel.
    static std::vector<std::uint8_t> writerCodecSetup();
    /// Samples in one AAC packet.
    static constexpr std::int64_t packetFrames = 1024;
};

}  // namespace quillmere
