/*
 * Checks how AudioStitcher places recorded parts on a wall-clock window, decodes files to 16 kHz
 * mono, writes silence and counts frames. Most tests write tones of known amplitude to a temporary
 * folder, run the stitcher, then decode the result and compare its length and the RMS level of
 * each stretch. Differing amplitudes show which part a stretch came from. One longer test follows
 * chunks from the recorder's writers through mending and stitching into the importer.
 */
#include "QuillmerePipeline/Audio/AudioStitcher.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCapture/Audio/FFmpegError.hpp"
#include "QuillmereCapture/Chunks/ChunkWriter.hpp"
#include "QuillmereCapture/Files/AacFileWriter.hpp"
#include "QuillmereCapture/Files/Mp4Fragments.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Import/Importer.hpp"
#include "QuillmerePipelineTests/Audio/AudioSamples.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::rms;
using testing::TempDir;

// A fixed instant keeps the tests independent of the clock; the parts and windows are given as
// offsets from it.
constexpr Date origin(1'797'206'400);

/// A stretch of a part's file: a 440 Hz tone of this amplitude, 0 for silence.
struct Stretch {
    double seconds;
    float amplitude;
};

// Joins the stretches end to end: 3 s of silence and 7 s of tone give 10 s, or 160000 samples.
std::vector<float> samplesOf(const std::vector<Stretch>& stretches) {
    std::vector<float> samples;
    for (const Stretch& s : stretches) {
        const auto piece = testing::tone(s.seconds, 16000, 440, s.amplitude);
        samples.insert(samples.end(), piece.begin(), piece.end());
    }
    return samples;
}

// The claimed duration is separate from the length of the file, so a case can claim 8 s for a file
// that holds only 5 s.
struct PartSpec {
    double start;     // seconds after `origin`
    double duration;  // what the part claims to cover
    std::vector<Stretch> file;
};

/// What a stretch of the output must hold: the tone at this amplitude, or silence for 0.
struct Region {
    // Seconds from the start of the output, which is the start of the window and not `origin`.
    double from, to;
    float amplitude;
};

void expectRegions(const AudioBuffer& audio, const std::vector<Region>& regions) {
    for (const Region& r : regions) {
        SCOPED_TRACE(std::to_string(r.from) + " … " + std::to_string(r.to));
        // Codec frames blur the edges a little; the inside of each stretch is what counts.
        const double level = rms(audio, r.from + 0.1, r.to - 0.1);
        // The tolerance grows with the amplitude: for 0.5 the level must be 0.354 ± 0.075.
        if (r.amplitude == 0)
            EXPECT_LT(level, 0.01);
        else
            EXPECT_NEAR(level, r.amplitude / std::sqrt(2.0), 0.15 * r.amplitude);
    }
}

TEST(AudioStitcherTests, PlacesEverySampleAtItsWallClockTimeInTheWindow) {
    struct Case {
        std::string name;
        std::vector<PartSpec> parts;
        double from, to;
        double seconds;
        std::vector<Region> expected;
    };
    // In the overlap case the first part covers 0 to 10 and the second 7 to 17. The second file
    // opens with 3 s of silence, so tone right from 10 s shows that those 3 s were dropped and not
    // pushed later. In the trimming case the part from -5 to 5 has its quieter first half before
    // the window, so 0 to 5 must hold the 0.5 tone.
    const Case cases[] = {
        {"no parts give silence of the whole window", {}, 0, 30, 30, {{0, 30, 0}}},
        {"an overlap of 3 s drops the later part's first 3 s",
         {{0, 10, {{10, 0.5f}}}, {7, 10, {{3, 0}, {7, 0.2f}}}},
         0,
         20,
         20,
         {{0, 10, 0.5f}, {10, 17, 0.2f}, {17, 20, 0}}},
        {"a part starting before the window and one ending after it are trimmed",
         {{-5, 10, {{5, 0.2f}, {5, 0.5f}}}, {8, 10, {{10, 0.3f}}}},
         0,
         12,
         12,
         {{0, 5, 0.5f}, {5, 8, 0}, {8, 12, 0.3f}}},
        {"a file shorter than its duration leaves silence in its slot",
         {{0, 8, {{5, 0.5f}}}, {8, 4, {{4, 0.3f}}}},
         0,
         14,
         14,
         {{0, 5, 0.5f}, {5, 8, 0}, {8, 12, 0.3f}, {12, 14, 0}}},
        {"parts are placed by their start whatever the list's order",
         {{10, 10, {{10, 0.3f}}}, {0, 10, {{10, 0.5f}}}},
         0,
         20,
         20,
         {{0, 10, 0.5f}, {10, 20, 0.3f}}},
        {"a part outside the window adds nothing",
         {{30, 10, {{10, 0.5f}}}, {2, 3, {{3, 0.4f}}}},
         0,
         10,
         10,
         {{0, 2, 0}, {2, 5, 0.4f}, {5, 10, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<AudioStitcher::Part> parts;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const auto url = dir / ("part" + std::to_string(i) + ".m4a");
            testing::writeChunkFile(url, samplesOf(c.parts[i].file));
            // The start and duration come from the case and not from the file, so the stitcher has
            // to cope when they disagree with its content.
            parts.push_back({url, origin.adding(c.parts[i].start), c.parts[i].duration});
        }
        const auto output = dir / "out.m4a";
        EXPECT_EQ(AudioStitcher::stitch(parts, origin.adding(c.from), origin.adding(c.to), output),
                  c.seconds);
        const AudioBuffer audio = AudioStitcher::decode(output);
        // Exact equality, since padding added by the encoder must not lengthen the output.
        EXPECT_EQ(audio.frameLength(), AudioStitcher::frames(c.seconds));
        EXPECT_EQ(AudioStitcher::duration(output), c.seconds);
        expectRegions(audio, c.expected);
    }
}

TEST(AudioStitcherTests, AWindowThatDoesNotMoveForwardGivesAnEmptyFileAndZero) {
    TempDir dir;
    const auto part = dir / "part.m4a";
    testing::writeChunkFile(part, testing::tone(3, 16000));
    // The window starts at 10, so these ends make it empty and then reversed. The part covers 9 to
    // 12, so the zero result is not for lack of audio.
    for (double to : {10.0, 5.0}) {
        SCOPED_TRACE(to);
        const auto output = dir / "out.m4a";
        EXPECT_EQ(AudioStitcher::stitch({{part, origin.adding(9), 3}}, origin.adding(10),
                                        origin.adding(to), output),
                  0.0);
        EXPECT_TRUE(std::filesystem::exists(output));
    }
}

TEST(AudioStitcherTests, ReplacesAnOldOutputAndRemovesItWhenAPartCannotBeRead) {
    TempDir dir;
    const auto output = dir / "out.m4a";
    {
        std::ofstream old(output);
        old << "an older file";
    }
    // With no parts the window is all silence: 2 s × 16000 = 32000 frames.
    EXPECT_EQ(AudioStitcher::stitch({}, origin, origin.adding(2), output), 2.0);
    EXPECT_EQ(AudioStitcher::decode(output).frameLength(), 32000);

    // The output of the stitch above is still there, so the check below shows that a failure
    // leaves neither the old file nor a partial new one.
    EXPECT_THROW(AudioStitcher::stitch({{dir / "missing.m4a", origin, 5}}, origin,
                                       origin.adding(10), output),
                 FFmpegError);
    EXPECT_FALSE(std::filesystem::exists(output));
}

TEST(AudioStitcherTests, DecodesToSixteenKilohertzMonoMixingChannelsWithEqualWeights) {
    struct Case {
        std::string name;
        float left, right;  // amplitudes of the same tone; a negative one is the tone inverted
        float mixed;
    };
    // The mix is (left + right) / 2: 0.8 and 0.8 give 0.8 where a plain sum would give 1.6, 0.8
    // and 0 give 0.4, and 0.6 and -0.6 give 0.
    const Case cases[] = {
        {"a loud tone on both channels stays below full scale", 0.8f, 0.8f, 0.8f},
        {"one silent channel halves the other", 0.8f, 0, 0.4f},
        {"opposite channels cancel", 0.6f, -0.6f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto left = testing::tone(2, 44100, 440, c.left);
        const auto right = testing::tone(2, 44100, 440, c.right);
        std::vector<float> interleaved;
        for (std::size_t i = 0; i < left.size(); ++i) {
            interleaved.push_back(left[i]);
            interleaved.push_back(right[i]);
        }
        testing::writeWav(dir / "in.wav", interleaved, 44100, 2);

        const AudioBuffer audio = AudioStitcher::decode(dir / "in.wav");
        EXPECT_EQ(audio.format(), AudioStitcher::format());
        // The 88200 frames at 44.1 kHz must become exactly 32000, so the resampler may not lose
        // its tail.
        EXPECT_EQ(audio.frameLength(), 32000);
        EXPECT_NEAR(rms(audio, 0.1, 1.9), c.mixed / std::sqrt(2.0), 0.01);
        // RMS alone could hide a short spike, so the largest sample is bounded as well.
        EXPECT_LE(testing::peak(audio), c.mixed + 0.01f);
    }
}

TEST(AudioStitcherTests, DecodeKeepsSixteenKilohertzMonoSamplesAsTheyAre) {
    TempDir dir;
    const auto samples = testing::tone(1.5, 16000, 300, 0.3f);
    testing::writeWav(dir / "in.wav", samples, 16000, 1);
    const AudioBuffer audio = AudioStitcher::decode(dir / "in.wav");
    // Must stop the test on a mismatch, because the comparison below reads samples.size() values
    // from the decoded channel.
    ASSERT_EQ(audio.frameLength(), static_cast<std::int64_t>(samples.size()));
    // The input already has the target format, so the samples must come back identical, with no
    // resampling or scaling error.
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), audio.channel(0)));
}

TEST(AudioStitcherTests, DecodingAnAacChunkLeavesOutTheEncodersEndPadding) {
    TempDir dir;
    // Neither a whole number of 1024-sample codec frames nor of seconds.
    const auto samples = testing::tone(7.3, 16000, 440, 0.5f);
    testing::writeChunkFile(dir / "chunk.m4a", samples);
    // 7.3 s is 116800 samples, or 114 codec frames of 1024 and 64 samples more. Counting the whole
    // last frame would give 960 samples too many.
    EXPECT_EQ(AudioStitcher::decode(dir / "chunk.m4a").frameLength(),
              static_cast<std::int64_t>(samples.size()));
    EXPECT_DOUBLE_EQ(AudioStitcher::duration(dir / "chunk.m4a"), 7.3);
}

TEST(AudioStitcherTests, ChunksOfTheRecorderAndOneCutOffByACrashStitchAndImport) {
    TempDir dir;
    // A chunk as the recorder finishes it, 7.3 s of the tone.
    std::vector<FinishedChunk> finished;
    // The callback holds a reference to `finished`, which is therefore declared before the writer
    // and outlives it.
    ChunkWriter writer(dir / "recording",
                       [&](const FinishedChunk& chunk) { finished.push_back(chunk); });
    writer.write(AudioBuffer::mono(testing::tone(7.3, 16000, 440, 0.5f), 16000), origin, 0.5f);
    // Ends the chunk in progress; the finished chunk is counted and used only after this.
    writer.stop();
    ASSERT_EQ(finished.size(), 1u);
    const fs::path whole = finished.at(0).url;
    EXPECT_DOUBLE_EQ(AudioStitcher::duration(whole), 7.3);
    EXPECT_EQ(AudioStitcher::decode(whole).frameLength(), 116'800);

    // One that a crash cut off 10 s in, torn in the middle of its last write, then mended as a
    // start-up mends it: whole fragments only.
    const fs::path cut = dir / "cut.m4a";
    {
        auto settings = ChunkFormat::fileSettings();
        // Starts 10 s after `origin`, which leaves a gap from 7.3 to 10 s between the two chunks.
        settings.startedAt = origin.adding(10);
        AacFileWriter file(cut, settings);
        file.append(AudioBuffer::mono(testing::tone(10, 16000, 440, 0.25f), 16000));
        // Gone without its close, as a killed process goes.
    }
    // Cutting 100 bytes off the end leaves the last write incomplete.
    fs::resize_file(cut, fs::file_size(cut) - 100);
    // Works on the file in place; its duration is measured only afterwards, when the file is no
    // longer fragmented.
    Mp4Fragments::mend(cut);
    EXPECT_FALSE(Mp4Fragments::isFragmented(cut));
    const double cutDuration = AudioStitcher::duration(cut);
    // The torn end is dropped, so less than the 10 s written remains, but the loss must stay under
    // 3 s.
    EXPECT_GT(cutDuration, 7.0);
    EXPECT_LT(cutDuration, 10.0);

    const fs::path output = dir / "stitched.m4a";
    // The second part claims its measured length and not the 10 s written, so the window ends
    // where its audio does.
    EXPECT_DOUBLE_EQ(AudioStitcher::stitch({{whole, origin, 7.3},
                                            {cut, origin.adding(10), cutDuration}},
                                           origin, origin.adding(10 + cutDuration), output),
                     10 + cutDuration);
    // The gap between the chunks must come out as silence, with the mended chunk starting at its
    // own wall-clock time.
    expectRegions(AudioStitcher::decode(output),
                  {{0, 7.3, 0.5f}, {7.3, 10, 0}, {10, 10 + cutDuration, 0.25f}});

    // The library's importer takes the chunks and the stitched file alike.
    testing::TestLibrary library;
    Importer importer(library.shared());
    for (const auto& file : {whole, cut, output}) {
        SCOPED_TRACE(file.filename().string());
        const auto imported = importer.importFile(file, "書斎", SourceKind::file,
                                                  library.store().loadSettings(), origin);
        const auto recording = library.store().recording(imported.recordingID);
        ASSERT_TRUE(recording);
        // The importer and the stitcher must agree on the length of a file, including the mended
        // one.
        EXPECT_DOUBLE_EQ(recording->duration, AudioStitcher::duration(file));
    }
}

TEST(AudioStitcherTests, WritesSilenceInTenSecondBlocks) {
    // Records the size of each block and the loudest sample instead of encoding, so the splitting
    // can be checked directly.
    struct CountingWriter : AudioFileWriter {
        std::vector<std::int64_t> blocks;
        float loudest = 0;
        void append(const AudioBuffer& buffer) override {
            blocks.push_back(buffer.frameLength());
            loudest = std::max(loudest, peakOf(buffer));
        }
        void close() override {}
    };
    struct Case {
        std::int64_t frames;
        std::vector<std::int64_t> blocks;
    };
    // A block is 10 s × 16000 = 160000 frames: 350000 splits into two full blocks and 30000.
    // Exactly 160000 gives one block with no empty one after it, and zero or a negative count
    // writes nothing.
    const Case cases[] = {
        {350000, {160000, 160000, 30000}}, {160000, {160000}}, {1, {1}}, {0, {}}, {-5, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        CountingWriter writer;
        AudioStitcher::writeSilence(writer, c.frames);
        EXPECT_EQ(writer.blocks, c.blocks);
        EXPECT_EQ(writer.loudest, 0);
    }
}

TEST(AudioStitcherTests, CountsSpansInFramesRoundingHalfAwayFromZero) {
    EXPECT_EQ(AudioStitcher::frames(1.0), 16000);
    // 1/256 s is 62.5 frames exactly.
    EXPECT_EQ(AudioStitcher::frames(1.0 / 256), 63);
    // -62.5 goes to -63, the mirror of the positive case; rounding half up would give -62.
    EXPECT_EQ(AudioStitcher::frames(-1.0 / 256), -63);
    // 1/1024 s is 15.625 frames, so this is ordinary rounding to the nearest; cutting off the
    // fraction would give 15.
    EXPECT_EQ(AudioStitcher::frames(1.0 / 1024), 16);
}

}  // namespace
}  // namespace quillmere
