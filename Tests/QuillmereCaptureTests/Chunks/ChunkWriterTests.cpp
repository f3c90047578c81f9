/*
 * Tests how ChunkWriter cuts a stream of stamped buffers into chunks of at most 120 seconds, and
 * what it does when a file fails. Time within a chunk is counted in frames, while the stamps serve
 * to place a chunk's start and to detect gaps. The first test writes real audio files and reads
 * them back; the others use FakeFiles, whose flags make an append or a close fail at a chosen
 * moment. A finished chunk arrives through the callback, whereas one that failed is collected with
 * takeUnfinished.
 */
#include <gtest/gtest.h>

#include "../CaptureFakes.hpp"
#include "QuillmereCapture/Chunks/ChunkWriter.hpp"
#include "QuillmereCapture/Files/FFmpegAudioFileReader.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::FakeFiles;
using testing::TempDir;

// The samples are a constant 0.25 unless told otherwise, not zeros. Most tests here look only at
// frame counts and times.
AudioBuffer silence(std::int64_t frames, float value = 0.25f) {
    return AudioBuffer::mono(std::vector<float>(static_cast<std::size_t>(frames), value), 16000);
}

struct WriterFixture {
    TempDir dir;
    FakeFiles files;
    std::vector<FinishedChunk> chunks;
    // The chunks folder is not created here, so a test can tell whether the writer made it. The
    // writer comes last because it refers to the files and the chunk list above.
    ChunkWriter writer{dir / "chunks", [this](const FinishedChunk& c) { chunks.push_back(c); },
                       files.factory()};
};

TEST(ChunkWriterTests, CutsAt120SecondsAndTheNextChunkAbutsExactly) {
    TempDir dir;
    std::vector<FinishedChunk> chunks;
    // Without a factory the writer makes real files.
    ChunkWriter writer(dir.path(), [&](const FinishedChunk& c) { chunks.push_back(c); });
    const Date start(1'800'000'000.25);
    auto second = AudioBuffer::mono(testing::tone(1.0, 16000, 440, 0.5f), 16000);
    for (int s = 0; s < 121; ++s)
        writer.write(second, start.adding(s), 0.5f);
    // Of the 121 buffers of one second, 120 fill the first chunk and the last one opens the
    // second.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].duration, 120.0);
    EXPECT_EQ(chunks[0].startedAt, start);
    EXPECT_EQ(writer.currentSeconds(), 1.0);
    writer.stop();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].duration, 1.0);
    // The start follows from the first chunk's start and length, so there is neither a gap nor an
    // overlap between the two.
    EXPECT_EQ(chunks[1].startedAt, start.adding(120.0));
    EXPECT_NEAR(chunks[0].peak, 0.5, 1e-6);

    // Both are real AAC files of the right length once the encoder's padding is left out.
    for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk.url.parent_path(), dir.path());
        EXPECT_EQ(chunk.url.extension(), ".m4a");
        EXPECT_EQ(chunk.url.stem().string().size(), 36u);
        EXPECT_EQ(chunk.url.stem().string(), text::lowercased(chunk.url.stem().string()));
        FFmpegAudioFileReader reader(chunk.url);
        EXPECT_EQ(reader.processingFormat(), (AudioFormat{16000, 1}));
        // Allows a difference of 1024 frames, 64 ms at 16 kHz.
        EXPECT_NEAR(static_cast<double>(reader.length()), chunk.duration * 16000, 1024);
    }
}

TEST(ChunkWriterTests, ABufferThatStraddlesTheCutIsSplitAtTheCut) {
    WriterFixture f;
    const Date start(1000);
    // Leaves room for 2,000 frames before the cut at 1,920,000. Of the next 4,096 those 2,000
    // finish this chunk and 2,096 begin the next one.
    f.writer.write(silence(1'918'000), start, 0.1f);
    f.writer.write(silence(4096, 0.5f), start.adding(1'918'000 / 16000.0), 0.3f);
    ASSERT_EQ(f.chunks.size(), 1u);
    EXPECT_EQ(f.chunks[0].duration, 120.0);
    // The peak belongs to the whole buffer, so the chunk before the cut gets 0.3 although it took
    // only part of that buffer.
    EXPECT_EQ(f.chunks[0].micPeak, 0.3f);
    EXPECT_EQ(f.files.written[f.chunks[0].url].size(), 1'920'000u);
    EXPECT_EQ(f.writer.currentSeconds(), 2096 / 16000.0);
    f.writer.stop();
    ASSERT_EQ(f.chunks.size(), 2u);
    EXPECT_EQ(f.chunks[1].startedAt, start.adding(120.0));
    EXPECT_EQ(f.files.written[f.chunks[1].url].size(), 2096u);
}

TEST(ChunkWriterTests, GapsOfMoreThanTwoSecondsStartANewChunk) {
    struct Case {
        double stamp;  // seconds after where the time line expects the next buffer
        bool cuts;
    };
    // A difference of exactly 2 s still belongs to the same chunk, and a stamp that is too early
    // is judged like one that is too late.
    const Case cases[] = {{1.9, false}, {2.0, false}, {-1.9, false}, {2.1, true}, {-2.1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        WriterFixture f;
        const Date start(5000);
        f.writer.write(silence(16000), start, 0);
        // The first buffer lasts 1 s, so the next is expected at start + 1 and the case's offset
        // counts from there.
        const Date stamped = start.adding(1.0 + c.stamp);
        f.writer.write(silence(16000), stamped, 0);
        f.writer.stop();
        if (c.cuts) {
            ASSERT_EQ(f.chunks.size(), 2u);
            EXPECT_EQ(f.chunks[0].duration, 1.0);
            EXPECT_EQ(f.chunks[1].startedAt, stamped);
        } else {
            ASSERT_EQ(f.chunks.size(), 1u);
            // A tolerated gap is not filled with silence: with a stamp 1.9 s late the chunk still
            // lasts 2 s, the sound it really holds.
            EXPECT_EQ(f.chunks[0].duration, 2.0);
            EXPECT_EQ(f.chunks[0].startedAt, start);
        }
    }
}

TEST(ChunkWriterTests, StopClearsTheTimeLine) {
    WriterFixture f;
    f.writer.write(silence(1600), Date(100), 0);
    f.writer.stop();
    f.writer.write(silence(1600), Date(100.5), 0);  // within 2 s, but a new time line
    f.writer.stop();
    ASSERT_EQ(f.chunks.size(), 2u);
    // On the old time line this buffer would have been placed at 100.1, right after the 0.1 s
    // already written.
    EXPECT_EQ(f.chunks[1].startedAt, Date(100.5));
}

TEST(ChunkWriterTests, StopWithoutSoundCreatesNothing) {
    WriterFixture f;
    f.writer.stop();
    // A buffer without frames counts as no sound, so it opens no file and no folder.
    f.writer.write(silence(0), Date(100), 0);
    f.writer.stop();
    EXPECT_TRUE(f.chunks.empty());
    EXPECT_FALSE(std::filesystem::exists(f.dir / "chunks"));
}

TEST(ChunkWriterTests, AFailedWriteKeepsTheChunkAndTheTimeLine) {
    WriterFixture f;
    f.writer.write(silence(16000), Date(100), 0);
    f.files.failAppends = 1;
    EXPECT_THROW(f.writer.write(silence(16000), Date(101), 0), std::runtime_error);
    // The next buffer takes the failed one's place on the same time line.
    f.writer.write(silence(16000), Date(101.05), 0);
    f.writer.stop();
    ASSERT_EQ(f.chunks.size(), 1u);
    // Three buffers were given and two written. The lost second does not advance the time line, so
    // the next buffer is still expected at 101 and its stamp of 101.05 is well within the limit.
    EXPECT_EQ(f.chunks[0].duration, 2.0);
}

TEST(ChunkWriterTests, AChunkThatCannotBeFinishedIsReportedAndKept) {
    WriterFixture f;
    f.writer.write(silence(16000), Date(100), 0);
    f.files.failClose = true;
    EXPECT_THROW(f.writer.stop(), std::runtime_error);
    // The callback is for finished chunks only, so the failure reaches the caller as the exception
    // alone.
    EXPECT_TRUE(f.chunks.empty());
    ASSERT_EQ(f.files.written.size(), 1u);
    const auto kept = f.files.written.begin()->first;
    EXPECT_TRUE(std::filesystem::exists(kept));
    // The chunk is let go even though closing it failed; otherwise the next write would go on into
    // a file that can't be finished.
    EXPECT_EQ(f.writer.currentSeconds(), 0);
    // Where the unfinished chunk lies is handed over once.
    EXPECT_EQ(f.writer.takeUnfinished(), kept);
    EXPECT_EQ(f.writer.takeUnfinished(), std::nullopt);

    // The writer goes on with a new chunk.
    f.files.failClose = false;
    f.writer.write(silence(1600), Date(200), 0);
    f.writer.stop();
    ASSERT_EQ(f.chunks.size(), 1u);
    EXPECT_NE(f.chunks[0].url, kept);
    EXPECT_EQ(f.chunks[0].startedAt, Date(200));
}

TEST(ChunkWriterTests, AFailedCutAt120SecondsThrowsFromTheWrite) {
    WriterFixture f;
    // 1,000 frames short of the cut, so the 2,000 that follow cross it and the file is closed
    // inside write, where the failure then surfaces.
    f.writer.write(silence(1'919'000), Date(0), 0);
    f.files.failClose = true;
    EXPECT_THROW(f.writer.write(silence(2000), Date(1'919'000 / 16000.0), 0), std::runtime_error);
    EXPECT_TRUE(f.chunks.empty());
    EXPECT_TRUE(std::filesystem::exists(f.files.written.begin()->first));
    EXPECT_EQ(f.writer.takeUnfinished(), f.files.written.begin()->first);
}

TEST(ChunkWriterTests, AFullDiskEndsTheChunkOnceAndWaitsForRoomWithoutNewFiles) {
    TempDir dir;
    FakeFiles files;
    bool room = true;
    std::vector<FinishedChunk> chunks;
    // The last argument lets the test answer whether the disk has room, apart from whether an
    // append fails.
    ChunkWriter writer(dir / "chunks", [&](const FinishedChunk& c) { chunks.push_back(c); },
                       files.factory(), [&](const std::filesystem::path&) { return room; });
    writer.write(silence(16000), Date(100), 0);

    // The disk fills: the buffer that meets it ends the chunk, said once in our words.
    files.fullDisk = true;
    // Both are set because they answer different questions: fullDisk makes the append fail, and
    // the lack of room makes the writer wait instead of opening another file.
    room = false;
    try {
        writer.write(silence(1600), Date(101), 0);
        ADD_FAILURE() << "a full disk must be said";
    } catch (const std::exception& error) {
        const std::string text = errorText::of(error);
        // The message has to say two things: that the disk is full, and that recording goes on as
        // soon as there is space.
        EXPECT_NE(text.find("ディスクがいっぱいです"), std::string::npos) << text;
        EXPECT_NE(text.find("空きができしだい"), std::string::npos) << text;
    }
    EXPECT_TRUE(writer.waitingForRoom());
    const auto unfinished = writer.takeUnfinished();
    ASSERT_TRUE(unfinished);
    EXPECT_TRUE(std::filesystem::exists(*unfinished));

    // A minute of buffers while the disk stays full: dropped, no error, no file made.
    for (int i = 0; i < 600; ++i)
        EXPECT_NO_THROW(writer.write(silence(1600), Date(101.1 + 0.1 * i), 0));
    // Checked both in the fake's list and in the real folder, since a new file for every dropped
    // buffer would pile up while the disk is full.
    EXPECT_EQ(files.written.size(), 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "chunks"),
                            std::filesystem::directory_iterator()),
              1);

    // Room again: the next buffer starts a new chunk at its own time.
    files.fullDisk = false;
    room = true;
    writer.write(silence(16000), Date(200), 0);
    // Waiting ends with a write that finds room, not by itself when space appears.
    EXPECT_FALSE(writer.waitingForRoom());
    writer.stop();
    // Two files exist but only one chunk is reported: the one cut off by the full disk was already
    // handed over by takeUnfinished.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].startedAt, Date(200));
    EXPECT_EQ(chunks[0].duration, 1.0);
    EXPECT_EQ(files.written.size(), 2u);
}

TEST(ChunkWriterTests, AFileThatStopsGrowingWhileTheDiskHasRoomGoesOnInANewChunk) {
    // A limit of one file (not of the disk) ends that chunk; with room on the disk the next
    // buffer goes into a new one at once, as before.
    WriterFixture f;
    f.writer.write(silence(16000), Date(100), 0);
    f.files.fullDisk = true;
    EXPECT_THROW(f.writer.write(silence(1600), Date(101), 0), std::exception);
    // The flag is shared by all writers of this fixture, so it must be cleared before the next
    // chunk opens; the file that failed stays broken regardless.
    f.files.fullDisk = false;
    EXPECT_FALSE(f.writer.waitingForRoom());
    f.writer.write(silence(1600), Date(101.1), 0);
    f.writer.stop();
    ASSERT_EQ(f.chunks.size(), 1u);
    // The second file shows that the writer did not go back to the broken one, although the stamp
    // of 101.1 would have continued it.
    EXPECT_EQ(f.files.written.size(), 2u);
}

}  // namespace
}  // namespace quillmere
