// Chunk files the chunk writer left open (as a crash leaves them), then damaged as a failing disk
// or a power loss damages them: the start-up sweep hands on every second that still reads, keeps
// the original aside whenever anything in it did not read, and never deletes a file with sound.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereCapture/Audio/ChunkFormat.hpp"
#include "QuillmereCapture/Chunks/KeptChunks.hpp"
#include "QuillmereCapture/Files/AacFileWriter.hpp"
#include "QuillmereCapture/Files/FragmentedChunk.hpp"
#include "QuillmereCapture/Files/Mp4Fragments.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<char>;

constexpr double chunkStart = 1'800'000'000.25;

std::uint32_t be32(const Bytes& d, std::size_t at) {
    const auto b = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(d.at(i))}; };
    return (b(at) << 24) | (b(at + 1) << 16) | (b(at + 2) << 8) | b(at + 3);
}

Bytes readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& file, const Bytes& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// One fragment of the intact file: where its header starts, and where each of its packets
/// ends.
struct Fragment {
    std::size_t moof = 0;
    std::vector<std::size_t> packetEnds;
};

/// A chunk the real writer left open after `seconds` of a tone, as a process killed then leaves
/// it: the file header and every fragment it cut, without the last second it still held.
struct OpenChunk {
    Bytes bytes;
    std::size_t headerEnd = 0;
    std::vector<Fragment> fragments;

    std::size_t packets() const {
        std::size_t total = 0;
        for (const auto& f : fragments)
            total += f.packetEnds.size();
        return total;
    }
    /// Packets that lie whole before `cut`.
    std::size_t packetsBefore(std::size_t cut) const {
        std::size_t total = 0;
        for (const auto& f : fragments)
            total += static_cast<std::size_t>(
                std::count_if(f.packetEnds.begin(), f.packetEnds.end(),
                              [&](std::size_t end) { return end <= cut; }));
        return total;
    }
};

std::int64_t framesOf(std::size_t packets) {
    return std::max<std::int64_t>(static_cast<std::int64_t>(packets) * 1024 - 1024, 0);
}

const OpenChunk& openChunk() {
    static const OpenChunk chunk = [] {
        testing::TempDir dir("quillmere-open-chunk");
        const fs::path file = dir / "open.m4a";
        {
            auto settings = ChunkFormat::fileSettings();
            settings.startedAt = Date(chunkStart);
            AacFileWriter writer(file, settings);
            const auto sound = testing::tone(20.0, 16000);
            for (std::size_t at = 0; at < sound.size(); at += 1600) {
                const std::vector<float> piece(
                    sound.begin() + static_cast<std::ptrdiff_t>(at),
                    sound.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1600, sound.size())));
                writer.append(AudioBuffer::mono(piece, 16000));
            }
            // Not closed: what reached the file is what a kill leaves.
        }
        OpenChunk open;
        open.bytes = readAll(file);
        // The writer's layout: "ftyp", "moov", then "moof" + "mdat" pairs; each fragment's
        // packet sizes follow its "trun" tag, after the count and the data offset.
        for (std::size_t at = 0; at + 8 <= open.bytes.size();) {
            const std::uint32_t size = be32(open.bytes, at);
            const std::string type(open.bytes.data() + at + 4, 4);
            if (type == "moof") {
                Fragment f;
                f.moof = at;
                const std::string tag = "trun";
                const auto trun = std::search(open.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                              open.bytes.begin() + static_cast<std::ptrdiff_t>(at + size),
                                              tag.begin(), tag.end()) -
                                  open.bytes.begin();
                const std::uint32_t count = be32(open.bytes, static_cast<std::size_t>(trun) + 8);
                std::size_t end = at + size + 8;
                for (std::uint32_t i = 0; i < count; ++i) {
                    end += be32(open.bytes, static_cast<std::size_t>(trun) + 16 + 4 * i);
                    f.packetEnds.push_back(end);
                }
                open.fragments.push_back(f);
            } else if (type == "moov") {
                open.headerEnd = at + size;
            }
            if (size < 8)
                break;
            at += size;
        }
        return open;
    }();
    return chunk;
}

/// What one sweep of a folder holding only `bytes` as a chunk did.
struct Swept {
    KeptChunks::SweepResult result;
    std::int64_t framesTaken = 0;  // decoded from the file handed on
    double durationTaken = 0;      // as the handed-on chunk says
    int chunksTaken = 0;
    bool keptAside = false;        // the damaged original is in the damaged folder
    bool reasonBeside = false;     // with its line
    std::int64_t originalFrames = 0;
};

Swept sweepOne(const Bytes& bytes) {
    testing::TempDir dir("quillmere-damaged");
    const fs::path folder = dir / "recording";
    fs::create_directories(folder);
    const fs::path file = folder / "6f1c2a9e-0000-4000-8000-000000000001.m4a";
    writeAll(file, bytes);
    Swept swept;
    swept.originalFrames = Mp4Fragments::framesReadable(file);
    fs::create_directories(dir / "library");
    swept.result = KeptChunks::sweep(folder, [&](const FinishedChunk& chunk) {
        const fs::path moved = dir / "library" / chunk.url.filename();
        fs::rename(chunk.url, moved);
        ++swept.chunksTaken;
        swept.durationTaken += chunk.duration;
        swept.framesTaken += Mp4Fragments::framesReadable(moved);
    });
    const fs::path aside = Mp4Fragments::damagedFolderOf(file) / file.filename();
    swept.keptAside = fs::exists(aside) && readAll(aside) == bytes;
    swept.reasonBeside = fs::exists(aside.string() + ".txt") && fs::file_size(aside.string() + ".txt") > 0;
    return swept;
}

TEST(DamagedChunksTests, TheOpenChunkFixtureHasTheWritersLayout) {
    const auto& chunk = openChunk();
    ASSERT_GE(chunk.fragments.size(), 15u);
    EXPECT_GT(chunk.headerEnd, 0u);
    EXPECT_EQ(testing::item(chunk.fragments, 0).moof, chunk.headerEnd);
    // Untouched, all of it is handed on and nothing is kept aside.
    const auto swept = sweepOne(chunk.bytes);
    EXPECT_EQ(swept.chunksTaken, 1);
    EXPECT_EQ(swept.framesTaken, framesOf(chunk.packets()));
    EXPECT_FALSE(swept.keptAside);
    EXPECT_EQ(swept.result.damaged, 0);
    EXPECT_EQ(KeptChunks::summaryText(swept.result), std::nullopt);
}

TEST(DamagedChunksTests, ACutAnywhereKeepsEveryWholePacketBeforeIt) {
    const auto& chunk = openChunk();
    ASSERT_GE(chunk.fragments.size(), 10u);
    const Fragment& middle = testing::item(chunk.fragments, 7);
    ASSERT_FALSE(middle.packetEnds.empty());
    const std::size_t mdat = middle.packetEnds.front();
    std::vector<std::size_t> cuts;
    // Every few bytes through the last 120 bytes of a fragment header (its packet sizes), where
    // a cut used to cost the whole chunk.
    const std::size_t moof7End = middle.moof + be32(chunk.bytes, middle.moof);
    for (std::size_t back = 1; back <= 120; back += 7)
        cuts.push_back(moof7End - back);
    // Inside the sound's box header, inside its packets, on a fragment's edge, in the header.
    cuts.insert(cuts.end(), {moof7End, moof7End + 4, mdat + 1, mdat + 300, middle.packetEnds.back(),
                             chunk.headerEnd - 100, chunk.headerEnd, chunk.bytes.size() - 1});
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const Bytes cutBytes(chunk.bytes.begin(), chunk.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        const auto swept = sweepOne(cutBytes);
        const std::int64_t expected = framesOf(chunk.packetsBefore(cut));
        EXPECT_EQ(swept.framesTaken, expected);
        EXPECT_EQ(std::llround(swept.durationTaken * 16000), expected);
        // What FFmpeg reads of the original, less the priming it reads as sound.
        EXPECT_GE(swept.framesTaken + 1024, swept.originalFrames);
        // A torn end holds nothing more anyone could read: no copy is kept for it.
        EXPECT_FALSE(swept.keptAside);
        EXPECT_EQ(swept.result.damaged, 0);
        EXPECT_EQ(swept.result.cleared, expected == 0 ? 1 : 0);
    }
}

TEST(DamagedChunksTests, DamageCostsOnlyWhatItTouchedAndTheOriginalIsKeptAside) {
    const auto& chunk = openChunk();
    ASSERT_GE(chunk.fragments.size(), 10u);
    const Fragment& middle = testing::item(chunk.fragments, 7);
    const Fragment& next = testing::item(chunk.fragments, 8);
    const std::size_t all = chunk.packets();
    const std::size_t middlePackets = middle.packetEnds.size();
    const auto changed = [&](std::size_t at, std::size_t count, char value) {
        Bytes bytes = chunk.bytes;
        for (std::size_t i = 0; i < count; ++i)
            bytes.at(at + i) = static_cast<char>(bytes.at(at + i) ^ value);
        return bytes;
    };
    const auto zeroed = [&](std::size_t at, std::size_t count) {
        Bytes bytes = chunk.bytes;
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, '\0');
        return bytes;
    };
    ASSERT_LT(middle.moof + 8 + 4096, next.moof) << "the zeros must end before the next fragment";
    struct Case {
        const char* damage;
        Bytes bytes;
        std::size_t packetsKept;
    };
    const Case cases[] = {
        // The file header's box sizes, and its sample description: rebuilt, nothing lost.
        {"8 bytes of the header's first boxes", changed(24, 8, 0x5a), all},
        {"8 bytes of the sample description", changed(440, 8, 0x33), all},
        // A fragment header's size and tag, and its packet sizes: that fragment alone is lost.
        {"8 bytes of a middle fragment header's box", changed(middle.moof, 8, 0x77), all - middlePackets},
        {"8 bytes of a middle fragment's packet sizes", changed(middle.moof + 100, 8, 0x7f),
         all - middlePackets},
        {"4 KiB of zeros from a fragment header on", zeroed(middle.moof + 8, 4096),
         all - middlePackets},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        const auto swept = sweepOne(c.bytes);
        EXPECT_EQ(swept.chunksTaken, 1);
        EXPECT_EQ(swept.framesTaken, framesOf(c.packetsKept));
        EXPECT_EQ(std::llround(swept.durationTaken * 16000), framesOf(c.packetsKept));
        // What FFmpeg reads of the original, less the priming it reads as sound.
        EXPECT_GE(swept.framesTaken + 1024, swept.originalFrames);
        EXPECT_TRUE(swept.keptAside);
        EXPECT_TRUE(swept.reasonBeside);
        EXPECT_EQ(swept.result.damaged, 1);
        EXPECT_EQ(swept.result.cleared, 0);
        const auto text = KeptChunks::summaryText(swept.result);
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("傷んだ所"), std::string::npos) << *text;
        EXPECT_EQ(text->find("音の残っていない"), std::string::npos) << *text;
    }
}

TEST(DamagedChunksTests, AFewChangedBytesAnywhereNeverCostMoreThanTheFragmentsTheyHit) {
    const auto& chunk = openChunk();
    ASSERT_GE(chunk.fragments.size(), 10u);
    std::mt19937 random(75);
    for (int round = 0; round < 16; ++round) {
        Bytes bytes = chunk.bytes;
        const int count = std::uniform_int_distribution<int>(1, 16)(random);
        std::vector<std::size_t> hits;
        for (int i = 0; i < count; ++i) {
            const std::size_t at =
                std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random);
            bytes.at(at) = static_cast<char>(bytes.at(at) ^ (1 + random() % 255));
            hits.push_back(at);
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(count) + " bytes");
        // Each changed byte costs at most the fragment it lies in; one in the file header none.
        std::size_t lost = 0;
        for (std::size_t f = 0; f < chunk.fragments.size(); ++f) {
            const std::size_t from = chunk.fragments[f].moof;
            const std::size_t to = chunk.fragments[f].packetEnds.back();
            if (std::any_of(hits.begin(), hits.end(),
                            [&](std::size_t at) { return at >= from && at < to; }))
                lost += chunk.fragments[f].packetEnds.size();
        }
        const auto swept = sweepOne(bytes);
        EXPECT_EQ(swept.result.cleared, 0);
        EXPECT_EQ(swept.chunksTaken + swept.result.unreadable, 1);
        EXPECT_GE(swept.framesTaken, framesOf(chunk.packets() - lost));
        EXPECT_LE(swept.framesTaken, framesOf(chunk.packets()));
        // What FFmpeg reads of the original, less the priming it reads as sound.
        EXPECT_GE(swept.framesTaken + 1024, swept.originalFrames);
        // Whatever did not read, the original is kept.
        if (swept.framesTaken < framesOf(chunk.packets())) {
            EXPECT_TRUE(swept.keptAside);
        }
    }
}

TEST(DamagedChunksTests, BoxSizesThatAddUpPastTheLargestNumberEndTheReadingAtOnce) {
    const auto& chunk = openChunk();
    ASSERT_GE(chunk.fragments.size(), 2u);
    testing::TempDir dir("quillmere-overflow");
    const fs::path folder = dir / "recording";
    fs::create_directories(folder);
    const fs::path file = folder / "6f1c2a9e-0000-4000-8000-000000000002.m4a";
    // The header, then a box whose 64-bit size brings the position round to 0 again when
    // added, then the fragments.
    const std::size_t at = chunk.headerEnd;
    Bytes bytes(chunk.bytes.begin(), chunk.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    const std::uint64_t wrap = ~std::uint64_t{0} - at + 1;
    const char head[8] = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
    bytes.insert(bytes.end(), head, head + 8);
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<char>((wrap >> shift) & 0xff));
    bytes.insert(bytes.end(), chunk.bytes.begin() + static_cast<std::ptrdiff_t>(at), chunk.bytes.end());
    writeAll(file, bytes);

    // On a thread of its own, so that a reading that never ends fails the test instead of
    // hanging it; such a thread is left behind and ends with the process.
    struct State {
        std::atomic<bool> done{false};
        bool fragmented = true;
        KeptChunks::SweepResult swept;
    };
    auto state = std::make_shared<State>();
    std::thread([state, file, folder] {
        state->fragmented = Mp4Fragments::isFragmented(file);
        state->swept = KeptChunks::sweep(folder, [](const FinishedChunk&) {});
        state->done = true;
    }).detach();
    ASSERT_TRUE(testing::waitUntil([&] { return state->done.load(); }, std::chrono::seconds(120)));
    EXPECT_TRUE(state->fragmented);
    // All the sound is handed on; the box that is no box is why the original is kept too.
    EXPECT_EQ(state->swept.taken, 1);
    EXPECT_EQ(state->swept.damaged, 1);
    EXPECT_NEAR(state->swept.secondsKept, static_cast<double>(framesOf(chunk.packets())) / 16000,
                1e-9);
}

}  // namespace
}  // namespace quillmere
