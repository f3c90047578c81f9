/*
 * These tests follow chosen files from a selection to the outbox: expand turns files and folders
 * into a list of audio files, and enqueue puts one such file into a ChunkOutbox, converting it in
 * a work folder where its format needs that. The expansion tests look at names alone, so one-byte
 * files are enough for them. The enqueue tests use real WAV tones or undecodable bytes, then
 * compare the returned metadata, the outbox and the work folder. A refusal must leave the outbox
 * empty.
 */
#include <chrono>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereRecorder/FileSending.hpp"
#include "QuillmereSender/ChunkOutbox.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/PipeFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::callWithin;
using testing::makeFifo;
using testing::TempDir;

// The parent folders are made first, so a name such as "sub/c.flac" works directly. The stream is
// a temporary, so the file is flushed and closed before the next statement reads it.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Each mono sample is repeated once per channel: with two channels s0, s1 becomes s0, s0, s1, s1.
// Both sides are identical, so mixing down to mono cannot cancel the tone.
void writeTone(const fs::path& path, double seconds, int rate, int channels) {
    fs::create_directories(path.parent_path());
    const auto mono = testing::tone(seconds, rate);
    std::vector<float> interleaved;
    interleaved.reserve(mono.size() * channels);
    for (float sample : mono)
        for (int c = 0; c < channels; ++c)
            interleaved.push_back(sample);
    testing::writeWav(path, interleaved, rate, channels);
}

// Order and duplicates are kept because the tests compare whole lists. The files need not exist,
// since fs::relative also resolves paths that are not on disk.
std::vector<std::string> relative(const std::vector<fs::path>& files, const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& file : files)
        names.push_back(fs::relative(file, root).string());
    return names;
}

// Numbers in names sort by value: a2 comes before a10, although plain text order would put "a10"
// first. A file inside a hidden folder is left out just like a hidden file, and "E.OGG" shows that
// the extension's case does not matter.
TEST(FileSendingExpand, FolderGivesItsAudioFilesInBrowserOrderWithoutHiddenOnes) {
    TempDir dir;
    const fs::path folder = dir / "drop";
    for (const char* name : {"b.wav", "a10.mp3", "a2.mp3", ".x.wav", "notes.txt", "sub/c.flac",
                             ".hidden/d.wav", "tapes/E.OGG"})
        writeText(folder / name, "x");
    EXPECT_EQ(
        relative(FileSending::expand({folder}), folder),
        (std::vector<std::string>{"a2.mp3", "a10.mp3", "b.wav", "sub/c.flac", "tapes/E.OGG"}));
}

TEST(FileSendingExpand, TopLevelLocationsKeepTheirOrderAndDuplicates) {
    TempDir dir;
    writeText(dir / "f/one.m4a", "x");
    writeText(dir / "z.wav", "x");
    writeText(dir / "readme.txt", "x");
    // An audio extension is enough for a location chosen directly: later.AIFF is not on disk and
    // still comes through, while readme.txt exists and is dropped. Only a folder is replaced by
    // its contents, at its own place in the list.
    const std::vector<fs::path> chosen{dir / "z.wav",      dir / "f",     dir / "readme.txt",
                                       dir / "later.AIFF", dir / "z.wav", dir / "noext",
                                       dir / "missing"};
    EXPECT_EQ(relative(FileSending::expand(chosen), dir.path()),
              (std::vector<std::string>{"z.wav", "f/one.m4a", "later.AIFF", "z.wav"}));
}

TEST(FileSendingExpand, AudioExtensionsAreTheElevenLowerCaseOnes) {
    EXPECT_EQ(FileSending::audioExtensions(),
              (std::set<std::string>{"wav", "m4a", "mp3", "flac", "ogg", "opus", "oga", "aif",
                                     "aiff", "caf", "aac"}));
    EXPECT_TRUE(FileSending::isAudio("Talk.WAV"));
    // A bare "wav" is a file name without an extension, so it does not count as audio.
    EXPECT_FALSE(FileSending::isAudio("wav"));
    EXPECT_TRUE(FileSending::expand({"only.txt"}).empty());
}

// The members are built in declaration order, each from the one before: root needs dir, work and
// outbox need root. The work folder is not created here, so a test can tell whether enqueue made
// it.
class FileSendingEnqueue : public ::testing::Test {
protected:
    TempDir dir;
    fs::path root = dir / "root";
    fs::path work = root / "tmp";
    ChunkOutbox outbox{root};

    // With the error code a missing work folder yields an empty list instead of an exception.
    // Empty therefore means either no folder or nothing in it.
    std::vector<fs::path> workFiles() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(work, ec))
            files.push_back(entry.path());
        return files;
    }
};

TEST_F(FileSendingEnqueue, StereoWavBecomesSixteenKilohertzMonoAacUnderItsOwnName) {
    const fs::path file = dir / "in/Talk.WAV";
    writeTone(file, 3.0, 44100, 2);
    const auto before = fs::file_size(file);

    const EnvelopeMeta meta = FileSending::enqueue(file, "  ICレコーダー \n", outbox, work);

    EXPECT_EQ(meta.kind, EnvelopeMeta::Kind::file);
    EXPECT_EQ(meta.seq, 0);
    EXPECT_EQ(meta.name, "Talk.WAV");
    EXPECT_EQ(meta.ext, "m4a");
    EXPECT_EQ(meta.device, "ICレコーダー");
    ASSERT_TRUE(meta.duration);
    // The duration must match the source almost exactly, whereas the decoded copy further down may
    // differ by 0.1 s, because AAC works in whole frames and adds padding.
    EXPECT_NEAR(*meta.duration, 3.0, 1e-6);
    EXPECT_TRUE(meta.startedAt);
    EXPECT_FALSE(meta.peak);

    // The item is read back from the outbox, so this checks what was stored and not just the
    // returned value.
    const auto items = outbox.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].meta.name, "Talk.WAV");
    EXPECT_EQ(items[0].meta.device, "ICレコーダー");
    EXPECT_EQ(items[0].audio.extension(), ".m4a");
    const auto reader = AudioFileReader::open(items[0].audio);
    EXPECT_EQ(reader->processingFormat().sampleRate, 16000.0);
    EXPECT_EQ(reader->processingFormat().channelCount, 1);
    EXPECT_NEAR(static_cast<double>(reader->length()) / 16000.0, 3.0, 0.1);

    EXPECT_EQ(fs::file_size(file), before);  // the chosen file stays as it was
    EXPECT_TRUE(workFiles().empty());        // the converted copy moved, nothing left behind
}

TEST_F(FileSendingEnqueue, FilesSentAsTheyAreAreProbedFirstAndRefusedWhenTheyAreNoAudio) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Three ways of not being audio: no bytes at all, plain text, and a correct FLAC marker with
    // no stream behind it.
    const Case cases[] = {
        {"empty.m4a", ""},
        {"notes.mp3", "meeting notes, saved under the wrong name\n"},
        {"broken.flac", "fLaC but nothing after it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        writeText(file, c.bytes);
        try {
            FileSending::enqueue(file, "", outbox, work);
            // ADD_FAILURE lets the loop go on to the other cases, where FAIL would leave the test.
            ADD_FAILURE() << "queued";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.description(), std::string("音声として読めません: ") + c.name);
        }
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_EQ(outbox.count(), 0);
    // These formats need no conversion, so even the work folder must not have been created. That
    // is stricter than workFiles() being empty.
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(FileSendingEnqueue, UnreadableFileToConvertFailsWithItsNameAndLeavesNothing) {
    const fs::path file = dir / "voice.ogg";
    writeText(file, "garbage");
    try {
        FileSending::enqueue(file, "x", outbox, work);
        FAIL() << "expected a failure";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.description(), "音声として読めません: voice.ogg");
    }
    EXPECT_EQ(outbox.count(), 0);
    EXPECT_TRUE(workFiles().empty());

    // The next file of a batch still goes.
    writeTone(dir / "next.wav", 0.5, 16000, 1);
    EXPECT_EQ(FileSending::enqueue(dir / "next.wav", "x", outbox, work).ext, "m4a");
    EXPECT_EQ(outbox.count(), 1);
}

TEST_F(FileSendingEnqueue, APipeOrAFolderNamedLikeAudioIsRefusedWithoutWaitingOnIt) {
    // Sent as they are (m4a) and converted (wav): both ways open the file.
    makeFifo(dir / "x.m4a");
    makeFifo(dir / "x.wav");
    fs::create_directory(dir / "folder.mp3");
    for (const char* name : {"x.m4a", "x.wav", "folder.mp3"}) {
        SCOPED_TRACE(name);
        const fs::path file = dir / name;
        // Opening a pipe for reading normally blocks until a writer appears, and none does here.
        // An empty result means the call outlasted the second; a null exception inside it means
        // the call returned normally.
        const auto thrown = callWithin(std::chrono::seconds(1), file,
                                       [&] { FileSending::enqueue(file, "x", outbox, work); });
        ASSERT_TRUE(thrown.has_value()) << "the file sending waited on the pipe";
        ASSERT_TRUE(*thrown) << "queued";
        try {
            std::rethrow_exception(*thrown);
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.description(), std::string("音声として読めません: ") + name);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "refused otherwise: " << error.what();
        }
    }
    EXPECT_EQ(outbox.count(), 0);
    EXPECT_TRUE(workFiles().empty());
}

// The input is a good WAV that has to be converted, so the work folder is really needed. Its
// parent is a plain file, which makes creating it impossible, and the filesystem error comes
// through as it is instead of as a CaptureError.
TEST_F(FileSendingEnqueue, WorkFolderThatCannotBeMadeFailsWithoutQueuing) {
    writeText(dir / "blocker", "a file where the work folder should be");
    writeTone(dir / "a.wav", 0.5, 16000, 1);
    EXPECT_THROW(FileSending::enqueue(dir / "a.wav", "", outbox, dir / "blocker/tmp"),
                 fs::filesystem_error);
    EXPECT_EQ(outbox.count(), 0);
}

// The old content is not audio, so opening the output succeeds only if it was replaced. The tone
// also goes from 48000 to 16000 Hz, a third of the frames, while its length stays one second.
TEST(FileSendingConvert, ReplacesAFileAlreadyAtTheOutput) {
    TempDir dir;
    writeTone(dir / "in.wav", 1.0, 48000, 1);
    writeText(dir / "out.m4a", "old");
    FileSending::convertToM4A(dir / "in.wav", dir / "out.m4a");
    const auto reader = AudioFileReader::open(dir / "out.m4a");
    EXPECT_EQ(reader->processingFormat().sampleRate, 16000.0);
    EXPECT_NEAR(static_cast<double>(reader->length()) / 16000.0, 1.0, 0.1);
}

}  // namespace
}  // namespace quillmere
