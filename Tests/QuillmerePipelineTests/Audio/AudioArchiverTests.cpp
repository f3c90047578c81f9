/*
 * Checks the conversion of audio files to Opus in CAF and AAC in MPEG-4, from the bare converters
 * up to storeAsOpus, which also updates the recording's row. Results are read back through
 * AudioFileReader and AudioStitcher instead of trusting the converter's own report. The failure
 * tests check that file and row stay in step: either both name the new file, or the original
 * remains and no new file is left.
 */
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCapture/Audio/FFmpegError.hpp"
#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCore/SQL/DBError.hpp"
#include "QuillmereCore/System/QuillmereError.hpp"
#include "QuillmerePipeline/Audio/AudioStitcher.hpp"
#include "QuillmerePipeline/Audio/MonoConverter.hpp"
#include "QuillmerePipelineTests/Audio/AudioSamples.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere {
namespace {

using testing::rms;
using testing::TempDir;

/// A 44.1 kHz stereo file with the same tone on both channels.
void writeStereo(const std::filesystem::path& path, double seconds, float amplitude) {
    const auto mono = testing::tone(seconds, 44100, 440, amplitude);
    std::vector<float> interleaved;
    for (float s : mono) {
        // Each mono sample is written twice, left then right, so sample i lands at 2i and 2i + 1.
        interleaved.push_back(s);
        interleaved.push_back(s);
    }
    testing::writeWav(path, interleaved, 44100, 2);
}

std::string bytesAt(const std::filesystem::path& path, std::size_t offset, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that is missing or too short gives an empty string, so the caller's comparison fails
    // instead of matching a shortened piece.
    return all.size() >= offset + count ? all.substr(offset, count) : std::string();
}

TEST(AudioArchiverTests, ConvertsToSixteenKilohertzMonoInEachContainer) {
    struct Case {
        std::string name;
        std::string file;
        void (*convert)(const std::filesystem::path&, const std::filesystem::path&);
        // Where the container and codec marks stand in the file.
        std::size_t markOffset;
        std::string mark;
        double toleranceSeconds;
    };
    // In CAF the format id stands at 4 + 2 + 2 (file header) + 4 + 8 (chunk type and size) + 8
    // (rate) = 28. In MPEG-4 a 4-byte box size comes before "ftyp".
    const Case cases[] = {
        // CAF: "caff", version, flags, then the "desc" chunk whose format id follows the rate.
        {"Opus in CAF", "a.opus.caf", &AudioArchiver::convertToOpus, 28, "opus", 0.03},
        {"AAC in MPEG-4", "a.m4a", &AudioArchiver::convertToAAC, 4, "ftyp", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeStereo(dir / "in.wav", 3, 0.5f);
        c.convert(dir / "in.wav", dir / c.file);

        EXPECT_EQ(bytesAt(dir / c.file, c.markOffset, c.mark.size()), c.mark);
        const auto reader = AudioFileReader::open(dir / c.file);
        EXPECT_EQ(reader->processingFormat().channelCount, 1);
        // AAC has a tolerance of 0, so its length must be exact. Opus may be off by 0.03 s, which
        // is 480 frames in the count below.
        EXPECT_NEAR(AudioStitcher::duration(dir / c.file), 3.0, c.toleranceSeconds);
        const AudioBuffer audio = AudioStitcher::decode(dir / c.file);
        EXPECT_NEAR(static_cast<double>(audio.frameLength()), 48000, c.toleranceSeconds * 16000);
        // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354. Mixing two equal channels
        // must keep that level, and 0.2 s at each end is left out to avoid codec edges.
        EXPECT_NEAR(rms(audio, 0.2, 2.8), 0.5 / std::sqrt(2.0), 0.05);
    }
}

TEST(AudioArchiverTests, OpusInCafDecodesAtFortyEightKilohertzAndComesBackAtSixteen) {
    TempDir dir;
    testing::writeWav(dir / "in.wav", testing::tone(2, 16000, 440, 0.4f), 16000, 1);
    AudioArchiver::convertToOpus(dir / "in.wav", dir / "a.opus.caf");
    // The reader reports the codec's decoding rate, not the 16 kHz of the input; decode() is what
    // brings the samples back to the stitcher's format.
    EXPECT_EQ(AudioFileReader::open(dir / "a.opus.caf")->processingFormat().sampleRate, 48000);
    EXPECT_EQ(AudioStitcher::decode(dir / "a.opus.caf").format(), AudioStitcher::format());
}

TEST(AudioArchiverTests, ReplacesAFileAlreadyAtTheOutput) {
    TempDir dir;
    writeStereo(dir / "in.wav", 1, 0.5f);
    {
        std::ofstream old(dir / "a.opus.caf");
        // Left in place or merely appended to, this text would keep the duration below from being
        // read.
        old << "not audio at all";
    }
    AudioArchiver::convertToOpus(dir / "in.wav", dir / "a.opus.caf");
    EXPECT_NEAR(AudioStitcher::duration(dir / "a.opus.caf"), 1.0, 0.03);
}

// Covers two points of failure: an input that cannot be decoded, and an output that cannot be
// created.
TEST(AudioArchiverTests, AFailedConversionLeavesNoOutputAndTheInputUnchanged) {
    TempDir dir;
    {
        std::ofstream text(dir / "notes.wav");
        text << "plain words, no sound";
    }
    EXPECT_THROW(AudioArchiver::convertToOpus(dir / "notes.wav", dir / "a.opus.caf"), FFmpegError);
    EXPECT_FALSE(std::filesystem::exists(dir / "a.opus.caf"));
    EXPECT_EQ(bytesAt(dir / "notes.wav", 0, 5), "plain");

    writeStereo(dir / "in.wav", 1, 0.5f);
    // The folder "missing" is never made, so a good input fails on the output side.
    EXPECT_THROW(AudioArchiver::convertToAAC(dir / "in.wav", dir / "missing" / "a.m4a"),
                 FFmpegError);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing" / "a.m4a"));
}

TEST(AudioArchiverTests, NoConverterIsTheGeneralErrorOne) {
    try {
        MonoConverter converter({48000, 2}, 0, "2 ch, 48000 Hz → 0 Hz");
        // Reached only if the constructor does not throw.
        FAIL() << "a converter to 0 Hz was made";
    } catch (const QuillmereError& error) {
        EXPECT_EQ(error.code(), 1);
        // The message is a fixed text followed by the constructor's third argument unchanged, so
        // callers supply the description of the formats.
        EXPECT_EQ(error.description(), "変換器を作れません: 2 ch, 48000 Hz → 0 Hz");
    }
}

TEST(AudioArchiverTests, TheOpusPathReplacesTheLastExtension) {
    // Only the last extension of the file name is replaced: "abc.def.wav" keeps ".def". A dot in a
    // folder name, as in "03.05", is not an extension, and a name without one just gains
    // ".opus.caf".
    const std::pair<std::string, std::string> cases[] = {
        {"2026/03/05/abc.m4a", "2026/03/05/abc.opus.caf"},
        {"2026/03/05/abc.def.wav", "2026/03/05/abc.def.opus.caf"},
        {"2026/03/05/abc", "2026/03/05/abc.opus.caf"},
        {"2026/03.05/abc", "2026/03.05/abc.opus.caf"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(AudioArchiver::opusPath(path), expected) << path;
}

/// A recording whose audio file is a real AAC file in the library's audio folder.
struct ArchiveFixture {
    testing::TestLibrary library;
    std::int64_t id = 0;
    // Relative to the audio folder, which is the form the row stores and storeAsOpus takes.
    std::string path = "2026/12/14/rec.m4a";

    ArchiveFixture() {
        auto r = library.newRecording();
        r.audioPath = path;
        id = library.addRecording(r).recordingID;
        // This folder repeats the one in `path`; change both together.
        std::filesystem::create_directories(library.paths().audio() / "2026/12/14");
        testing::writeChunkFile(library.paths().audio() / path, testing::tone(2, 16000));
    }
    std::filesystem::path file(const std::string& relative) const {
        return library.paths().audio() / relative;
    }
};

TEST(AudioArchiverTests, StoringAsOpusReplacesTheFileAndItsStoredPath) {
    ArchiveFixture f;
    EXPECT_EQ(AudioArchiver::storeAsOpus(f.library.store(), f.id, f.path),
              "2026/12/14/rec.opus.caf");
    // Reads the row again, so the check covers what was stored and not just the returned path.
    const auto recording = f.library.store().recording(f.id);
    EXPECT_EQ(recording->audioPath, "2026/12/14/rec.opus.caf");
    EXPECT_EQ(recording->audioFormat, "caf-opus");
    EXPECT_FALSE(std::filesystem::exists(f.file(f.path)));
    EXPECT_NEAR(AudioStitcher::duration(f.file("2026/12/14/rec.opus.caf")), 2.0, 0.03);
}

TEST(AudioArchiverTests, WhenStoringTheNewPathFailsTheNewFileGoesAndTheOriginalStays) {
    ArchiveFixture f;
    // Any update of a recording now aborts, so the conversion itself succeeds and the failure
    // comes afterwards, when the new path is stored. The fixture has already added its row by
    // then.
    f.library.db().execute("CREATE TRIGGER refuse BEFORE UPDATE ON recordings "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(AudioArchiver::storeAsOpus(f.library.store(), f.id, f.path), DBError);
    EXPECT_FALSE(std::filesystem::exists(f.file("2026/12/14/rec.opus.caf")));
    EXPECT_TRUE(std::filesystem::exists(f.file(f.path)));
    EXPECT_EQ(f.library.store().recording(f.id)->audioPath, f.path);
}

TEST(AudioArchiverTests, WhenTheConversionFailsNothingChanges) {
    ArchiveFixture f;
    {
        // Overwrites the real AAC file, so the path still exists and the failure comes from
        // reading its content.
        std::ofstream broken(f.file(f.path), std::ios::trunc);
        broken << "broken";
    }
    EXPECT_THROW(AudioArchiver::storeAsOpus(f.library.store(), f.id, f.path), FFmpegError);
    EXPECT_FALSE(std::filesystem::exists(f.file("2026/12/14/rec.opus.caf")));
    EXPECT_TRUE(std::filesystem::exists(f.file(f.path)));
    EXPECT_EQ(f.library.store().recording(f.id)->audioPath, f.path);
    // A path that climbs out of the audio folder is refused with a different exception type from
    // that of a failed conversion.
    EXPECT_THROW(AudioArchiver::storeAsOpus(f.library.store(), f.id, "../outside.m4a"),
                 std::invalid_argument);
}

}  // namespace
}  // namespace quillmere
