/*
 * Plays samples from memory through a FileSource and checks the size, time stamp and end of what
 * comes out, then decodes a real WAV file with FFmpegAudioFileReader. The source calls back on a
 * serial queue; the callbacks store what they get in a Played under its lock while the test thread
 * waits. Before a test reads the buffers without the lock, it runs an empty job on that queue, so
 * that callbacks queued earlier are done.
 */
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../CaptureFakes.hpp"
#include "QuillmereCapture/Files/FFmpegAudioFileReader.hpp"
#include "QuillmereCapture/Files/FileSource.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere {
namespace {

// Written by the callbacks on the queue and read by the test thread, so the lock guards both
// fields while playback runs.
struct Played {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::int64_t, Date>> buffers;
    int ends = 0;

    bool waitForEnd(std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock);
        // The predicate is tested before waiting, so an end that came earlier returns true at
        // once; a timeout returns false.
        return changed.wait_for(guard, timeout, [&] { return ends > 0; });
    }
};

// Both callbacks keep a reference to played, so it must stay alive as long as the source can still
// call them.
void play(FileSource& source, SerialQueue& queue, Played& played) {
    source.start(
        queue,
        [&](const AudioBuffer& b, Date t) {
            std::lock_guard guard(played.lock);
            played.buffers.emplace_back(b.frameLength(), t);
        },
        [&] {
            std::lock_guard guard(played.lock);
            ++played.ends;
            played.changed.notify_all();
        });
}

TEST(FileSourceTests, PlaysATenthOfASecondPerTickStampedByFilePosition) {
    SerialQueue queue("test.file");
    const Date start(2000);
    // At 1600 samples per tick, 32800 samples make 20 full buffers (32000) and a last one of 800:
    // the 21 expected below.
    std::vector<float> samples(32800, 0.1f);  // 2.05 s
    auto source =
        FileSource::make(std::make_unique<testing::MemoryFileReader>(
                             AudioFormat{16000, 1}, std::vector<std::vector<float>>{samples}),
                         1, start);
    Played played;
    play(*source, queue, played);
    ASSERT_TRUE(played.waitForEnd(testing::waitDeadline));
    queue.sync([] {});
    ASSERT_EQ(played.buffers.size(), 21u);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(played.buffers[i].first, 1600);
        EXPECT_NEAR(played.buffers[i].second.since(start), 0.1 * static_cast<double>(i), 1e-9);
    }
    EXPECT_EQ(quillmere::testing::item(played.buffers, 20).first, 800);
    EXPECT_EQ(played.ends, 1);
}

TEST(FileSourceTests, SpeedsBelowATenthPlayAtATenth) {
    std::vector<float> samples(16, 0.1f);
    // NaN compares false with any number, so a bare test for less than 0.1 would let it through.
    for (double speed : {0.0, -3.0, 0.05, std::nan("")}) {
        auto source =
            FileSource::make(std::make_unique<testing::MemoryFileReader>(
                                 AudioFormat{16000, 1}, std::vector<std::vector<float>>{samples}),
                             speed);
        EXPECT_EQ(source->speed(), 0.1) << speed;
    }
}

TEST(FileSourceTests, StopEndsPlaybackWithoutTheEndCallback) {
    SerialQueue queue("test.file");
    auto source =
        FileSource::make(std::make_unique<testing::MemoryFileReader>(
                             AudioFormat{16000, 1},
                             std::vector<std::vector<float>>{std::vector<float>(160000, 0.1f)}),
                         1);
    Played played;
    play(*source, queue, played);
    EXPECT_TRUE(testing::waitUntil([&] {
        std::lock_guard guard(played.lock);
        return played.buffers.size() >= 2;
    }));
    source->stop();
    queue.sync([] {});
    // Taken after the sync, when a tick already running at the stop has delivered its buffer; a
    // higher count later means a tick came after it.
    std::size_t seen = played.buffers.size();
    // A second source ticking on the same queue: by its end, a tick of the stopped one would
    // have come too.
    auto other = FileSource::make(
        std::make_unique<testing::MemoryFileReader>(
            AudioFormat{16000, 1}, std::vector<std::vector<float>>{std::vector<float>(4800, 0.1f)}),
        1);
    Played otherPlayed;
    play(*other, queue, otherPlayed);
    ASSERT_TRUE(otherPlayed.waitForEnd(testing::waitDeadline));
    queue.sync([] {});
    EXPECT_GE(seen, 2u);
    EXPECT_EQ(played.buffers.size(), seen);
    EXPECT_EQ(played.ends, 0);
}

TEST(FileSourceTests, DecodesFilesToFloatAtTheirOwnRate) {
    testing::TempDir dir;
    auto tone = testing::tone(0.5, 22050, 440, 0.5f);
    std::vector<float> interleaved;
    // The second channel is the first one negated, so swapped or mixed channels would fail the two
    // sample checks below.
    for (float s : tone) {
        interleaved.push_back(s);
        interleaved.push_back(-s);
    }
    testing::writeWav(dir / "tone.wav", interleaved, 22050, 2);
    FFmpegAudioFileReader reader(dir / "tone.wav");
    EXPECT_EQ(reader.processingFormat(), (AudioFormat{22050, 2}));
    EXPECT_EQ(reader.length(), static_cast<std::int64_t>(tone.size()));
    // Room for far more than the file's half second, so one read takes in the whole file and the
    // next must give 0 frames, the sign of the end.
    AudioBuffer buffer(reader.processingFormat(), 100000);
    reader.read(buffer);
    ASSERT_EQ(buffer.frameLength(), static_cast<std::int64_t>(tone.size()));
    EXPECT_EQ(buffer.channel(0)[10],
              quillmere::testing::item(tone, 10));  // checked: its length asserted
    EXPECT_EQ(buffer.channel(1)[10],
              -quillmere::testing::item(tone, 10));  // checked: its length asserted
    reader.read(buffer);
    EXPECT_EQ(buffer.frameLength(), 0);

    EXPECT_THROW(FileSource::open(dir / "missing.wav", 1), std::exception);
}

}  // namespace
}  // namespace quillmere
