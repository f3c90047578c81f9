// Chunk files that outlive the process writing them: a finished chunk of the new kind is the
// usual MPEG-4 audio file, and a recording path killed mid-chunk (or whose disk fills) leaves
// what it wrote up to about a second before, which the start-up sweep hands on once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereCapture/Audio/ChunkFormat.hpp"
#include "QuillmereCapture/Chunks/ChunkWriter.hpp"
#include "QuillmereCapture/Chunks/KeptChunks.hpp"
#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCapture/Files/Mp4Fragments.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/ProgramRun.hpp"
#include "Support/SmallFileSystem.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The program's start of sound (ChunkWriterProgram.cpp).
constexpr double programStart = 1'800'000'000.25;

/// What ffprobe says of the file's first audio stream: "aac 16000 1 <duration>".
std::string probe(const fs::path& file) {
    const std::string command =
        "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,"
        "channels,duration -of default=noprint_wrappers=1:nokey=1 '" +
        file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return {};
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe.get()))
        text += buffer;
    std::istringstream lines(text);
    std::string codec, rate, channels, duration;
    lines >> codec >> rate >> channels >> duration;
    return codec + " " + rate + " " + channels + " " + duration;
}

/// Frames that decode from the file, and whether it read at all.
std::int64_t framesIn(const fs::path& file) {
    auto reader = AudioFileReader::open(file);
    AudioBuffer buffer(reader->processingFormat(), 16384);
    std::int64_t frames = 0;
    for (reader->read(buffer); buffer.frameLength() > 0; reader->read(buffer))
        frames += buffer.frameLength();
    return frames;
}

TEST(CrashSafeChunksTests, AFinishedChunkIsTheUsualFileOfItsExactLength) {
    testing::TempDir dir;
    std::vector<FinishedChunk> chunks;
    ChunkWriter writer(dir / "chunks", [&](const FinishedChunk& chunk) { chunks.push_back(chunk); });
    const auto sound = testing::tone(30.3, 16000);
    const Date start(1'800'000'000.125);
    for (std::size_t at = 0; at < sound.size(); at += 1600) {
        const std::vector<float> piece(sound.begin() + static_cast<std::ptrdiff_t>(at),
                                       sound.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(at + 1600, sound.size())));
        writer.write(AudioBuffer::mono(piece, 16000), start.adding(static_cast<double>(at) / 16000),
                     0.5f);
    }
    writer.stop();
    ASSERT_EQ(chunks.size(), 1u);
    const fs::path file = chunks.at(0).url;
    EXPECT_EQ(chunks.at(0).duration, 30.3);
    // Closed into the usual form, nothing beside it.
    EXPECT_FALSE(Mp4Fragments::isFragmented(file));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "chunks"), fs::directory_iterator()), 1);
    EXPECT_EQ(probe(file), "aac 16000 1 30.300000");
    // The encoder's priming and end padding are hidden: exactly the frames written read back.
    EXPECT_EQ(framesIn(file), 484'800);
    const auto startOf = Mp4Fragments::startOf(file);
    ASSERT_TRUE(startOf);
    EXPECT_NEAR(startOf->secondsSince1970, start.secondsSince1970, 0.0005);
}

/// Runs the recording path in a child until it has written `seconds`, kills it (SIGKILL, by
/// pid) and returns its output.
std::string recordAndKill(const fs::path& folder, double seconds, const fs::path& logs,
                          std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{folder.string(), std::to_string(seconds)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    testing::ProgramRun run(QUILLMERE_CHUNK_WRITER_PROGRAM, arguments, {}, logs);
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (run.output().find("written ") == std::string::npos && run.running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const std::string output = run.output();
    EXPECT_NE(output.find("written "), std::string::npos) << run.errors();
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(60), 128 + SIGKILL);
    return output;
}

/// Sweeps `folder` as a start-up does, into `library`; the chunks taken, in order of start.
std::vector<FinishedChunk> sweepInto(const fs::path& folder, const fs::path& library,
                                     KeptChunks::SweepResult* result = nullptr) {
    fs::create_directories(library);
    std::vector<FinishedChunk> taken;
    const auto swept = KeptChunks::sweep(folder, [&](const FinishedChunk& chunk) {
        FinishedChunk moved = chunk;
        moved.url = library / chunk.url.filename();
        fs::rename(chunk.url, moved.url);
        taken.push_back(moved);
    });
    if (result)
        *result = swept;
    std::sort(taken.begin(), taken.end(),
              [](const auto& a, const auto& b) { return a.startedAt < b.startedAt; });
    return taken;
}

TEST(CrashSafeChunksTests, AKillMidChunkLosesAtMostTheLastTwoSecondsOnce) {
    // Seconds written before the kill; past 120 one chunk was finished before it.
    for (const double seconds : {2.0, 30.0, 90.0, 119.0, 125.0}) {
        SCOPED_TRACE(seconds);
        testing::TempDir dir;
        const std::string output = recordAndKill(dir / "recording", seconds, dir.path());
        EXPECT_EQ(output.find("failed"), std::string::npos) << output;

        KeptChunks::SweepResult swept;
        const auto chunks = sweepInto(dir / "recording", dir / "library", &swept);
        double total = 0;
        double expectedStart = programStart;
        for (const auto& chunk : chunks) {
            SCOPED_TRACE(chunk.url.filename().string());
            // Each chunk starts where its time line put it, read from its own header.
            EXPECT_NEAR(chunk.startedAt.secondsSince1970, expectedStart, 0.0005);
            expectedStart += ChunkFormat::seconds;
            EXPECT_FALSE(Mp4Fragments::isFragmented(chunk.url));
            EXPECT_EQ(framesIn(chunk.url), std::llround(chunk.duration * 16000));
            char duration[32];
            std::snprintf(duration, sizeof duration, "%.6f", chunk.duration);
            EXPECT_EQ(probe(chunk.url), std::string("aac 16000 1 ") + duration);
            EXPECT_GT(chunk.peak, 0.4);
            total += chunk.duration;
        }
        EXPECT_LE(total, seconds);
        EXPECT_GE(total, seconds - 2.0);
        // A chunk cut off before its first second has nothing to hand on; it is cleared, said.
        EXPECT_EQ(swept.cleared, chunks.empty() ? 1 : 0);
        EXPECT_EQ(KeptChunks::clearedText(swept).has_value(), swept.cleared > 0);
        EXPECT_EQ(swept.taken, static_cast<int>(chunks.size()));
        EXPECT_EQ(swept.kept, 0);

        // Nothing is left to hand on twice.
        EXPECT_FALSE(fs::exists(dir / "recording"));
        EXPECT_TRUE(sweepInto(dir / "recording", dir / "library").empty());
    }
}

TEST(CrashSafeChunksTests, ADiskThatFillsMidChunkKeepsWhatReachedIt) {
    testing::TempDir dir;
    // Every file of the program stops growing at 60,000 bytes (about 14 s of chunk), as a disk
    // that fills would stop it; the recording goes on into new chunks, which fill in turn.
    const std::string output = recordAndKill(dir / "recording", 40, dir.path(), {"60000"});
    EXPECT_NE(output.find("failed"), std::string::npos) << output;

    KeptChunks::SweepResult swept;
    const auto chunks = sweepInto(dir / "recording", dir / "library", &swept);
    ASSERT_GE(chunks.size(), 2u) << output;
    double total = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& chunk = chunks.at(i);
        EXPECT_EQ(framesIn(chunk.url), std::llround(chunk.duration * 16000));
        if (i + 1 < chunks.size()) {
            // A chunk cut by the disk is followed on the same time line, never overlapped.
            const double end = chunk.startedAt.secondsSince1970 + chunk.duration;
            EXPECT_LE(end, chunks.at(i + 1).startedAt.secondsSince1970 + 0.0005);
            EXPECT_GT(chunk.duration, 10.0);
        }
        total += chunk.duration;
    }
    EXPECT_NEAR(chunks.at(0).startedAt.secondsSince1970, programStart, 0.0005);
    // What was lost is the fragment each full write held, about a second, and the open end.
    EXPECT_GE(total, 40.0 - 2.0 * static_cast<double>(chunks.size()));
    EXPECT_EQ(swept.kept, 0);
    EXPECT_FALSE(fs::exists(dir / "recording"));
}

TEST(CrashSafeChunksTests, ACutOffChunkOnAFullDiskWaitsForRoomInsteadOfGoing) {
    testing::SmallFileSystem disk(4 * 1024 * 1024);
    if (disk.skipReason())
        GTEST_SKIP() << *disk.skipReason();
    testing::TempDir logs;
    const fs::path folder = disk.path() / "recording";
    recordAndKill(folder, 20, logs.path());
    fs::create_directories(disk.path() / "library");  // the library, on the same disk
    const fs::path filler = disk.path() / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::vector<char> block(64 * 1024, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())))
            out.flush();
    }

    // No room for the mended form: the chunk stays, said in words, and nothing is cleared.
    KeptChunks::SweepResult swept;
    EXPECT_TRUE(sweepInto(folder, disk.path() / "library", &swept).empty());
    EXPECT_EQ(swept.kept, 1);
    EXPECT_EQ(swept.cleared, 0);
    EXPECT_EQ(swept.lastError, "ディスクがいっぱいです");
    EXPECT_TRUE(fs::exists(folder));

    // With room again the next start hands it on.
    fs::remove(filler);
    const auto chunks = sweepInto(folder, disk.path() / "library", &swept);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_GE(chunks.at(0).duration, 18.0);
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace quillmere
