/*
 * Drives a recorder through fake devices and checks the two things its owner sees: finished chunks
 * and events. Buffers from the microphone run through the capture queue, where computer sound is
 * mixed in, and into a chunk file; a failure on the way becomes an event. Device changes are
 * handled on the main executor, so tests that cause one must pump it before they look. The
 * fixture's clock stamps the microphone buffers, so a gap can be made without waiting. Tests that
 * play files set environment variables before the start and use the real file writer.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "../CaptureFakes.hpp"
#include "QuillmereCapture/Chunks/Recorder.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmereCapture/Files/FFmpegAudioFileReader.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/PumpMainExecutor.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::FakeMicState;
using testing::FakeTapState;
using testing::ScopedEnv;
using testing::TempDir;
using Kind = Recorder::Event::Kind;

AudioBuffer filled(std::int64_t frames, float value, double rate = 16000) {
    return AudioBuffer::mono(std::vector<float>(static_cast<std::size_t>(frames), value), rate);
}

/// A recorder over a fake microphone, tap and files, with no test inputs in the environment.
struct RecorderFixture {
    // A null value unsets the variable. A test that wants an input declares its own ScopedEnv
    // after the fixture, so that it overrides these.
    ScopedEnv noInput{"QUILLMERE_RECORDER_INPUT", nullptr};
    ScopedEnv noSystemInput{"QUILLMERE_RECORDER_SYSTEM_INPUT", nullptr};
    ScopedEnv noSpeed{"QUILLMERE_RECORDER_SPEED", nullptr};
    TempDir dir;
    testing::FakeFiles files;
    testing::RecorderLog log;
    // The fakes belong to the recorder once it is made. Their state is shared, so a test can still
    // feed them, make them fail and count their calls.
    std::shared_ptr<FakeMicState> mic = std::make_shared<FakeMicState>();
    std::shared_ptr<FakeTapState> tap = std::make_shared<FakeTapState>();
    std::shared_ptr<testing::PumpMainExecutor> main = std::make_shared<testing::PumpMainExecutor>();
    std::shared_ptr<Recorder> recorder;

    explicit RecorderFixture(bool fakeFiles = true) {
        Recorder::Devices devices;
        devices.makeMic = testing::fakeMics(mic);
        devices.tap = std::make_unique<testing::FakeTap>(tap);
        // Left unset, the recorder writes real AAC files; the tests that play a file need that.
        if (fakeFiles)
            devices.makeFile = files.factory();
        recorder = Recorder::make(dir / "recording", log.onChunk(), log.onEvent(), main,
                                  std::move(devices));
    }
    // Releasing a running recorder stops it, which still writes to the files and reports to the
    // log, so it has to go while both are alive. After a test has moved the recorder out, this
    // does nothing.
    ~RecorderFixture() { recorder.reset(); }

    /// Speaks `seconds` of one value into the microphone, 0.1 s per buffer, and waits until the
    /// capture queue has taken it.
    void speak(double seconds, float value) {
        // The half rounds to the nearest count, since a product just under a whole number would
        // otherwise lose a buffer: 9.9 s gives 99 buffers and 0.1 s gives one.
        for (int i = 0; i < static_cast<int>(seconds * 10 + 0.5); ++i) {
            mic->speak(filled(1600, value), Date(clock));
            clock += 0.1;
        }
        // The queue runs its tasks in order, so an empty one that has finished means every buffer
        // before it has been handled. The checks after a call need no wait for this reason.
        recorder->queue().sync([] {});
    }
    // It carries on from one call to the next, so separate calls make one unbroken stream unless a
    // test moves it forward.
    double clock = 1'800'000'000;

    std::vector<Recorder::Event> events(Kind kind) {
        std::vector<Recorder::Event> found;
        for (auto& e : log.eventsSeen())
            if (e.kind == kind)
                found.push_back(e);
        return found;
    }
};

// The whole path with real files: reading, resampling, down-mixing, AAC encoding and closing. At
// speed 10 the 30 s take about 3 s, well inside the wait.
TEST(RecorderTests, ATestFilePlaysIntoOneChunkAndEnds) {
    TempDir inputs;
    // 30 s of stereo at 44.1 kHz, so the file goes through the resampler and the down-mix.
    auto mono = testing::tone(30.0, 44100, 440, 0.5f);
    std::vector<float> interleaved;
    interleaved.reserve(mono.size() * 2);
    for (float s : mono) {
        // Both channels carry the same samples, so the down-mix should keep the level at 0.5,
        // which the peak check below relies on.
        interleaved.push_back(s);
        interleaved.push_back(s);
    }
    testing::writeWav(inputs / "talk.wav", interleaved, 44100, 2);

    RecorderFixture f(false);
    ScopedEnv input("QUILLMERE_RECORDER_INPUT", (inputs / "talk.wav").c_str());
    ScopedEnv speed("QUILLMERE_RECORDER_SPEED", "10");
    const Date before = Date::now();
    // The variables are read by the start, so they must be set by now. The times taken around the
    // call bound the chunk's start, which must be the moment of starting.
    f.recorder->start();
    const Date after = Date::now();
    EXPECT_TRUE(f.recorder->isRunning());
    ASSERT_TRUE(testing::waitUntil([&] { return !f.events(Kind::inputEnded).empty(); },
                                   std::chrono::seconds(15)));
    EXPECT_EQ(f.mic->starts, 0);  // the file replaces the microphone

    // There is no further wait: the chunk must already have been handed over when the end of the
    // input is reported.
    auto chunks = f.log.chunksSeen();
    ASSERT_EQ(chunks.size(), 1u);
    const auto& chunk = chunks[0];
    EXPECT_NEAR(chunk.duration, 30.0, 0.1);
    EXPECT_GE(chunk.startedAt, before);
    EXPECT_LE(chunk.startedAt, after);
    EXPECT_NEAR(chunk.peak, 0.5, 0.02);
    EXPECT_EQ(chunk.url.parent_path(), f.dir / "recording");
    ASSERT_EQ(f.log.eventsSeen().size(), 1u);  // inputEnded alone

    // An AAC file of 16,000 Hz, one channel, as long as the chunk says.
    AVFormatContext* context = nullptr;
    ASSERT_EQ(avformat_open_input(&context, chunk.url.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(context, nullptr), 0);
    ASSERT_EQ(context->nb_streams, 1u);
    // These parameters belong to the opened context, so they are checked before it is closed.
    const AVCodecParameters* codec = context->streams[0]->codecpar;
    EXPECT_EQ(codec->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(codec->profile, FF_PROFILE_AAC_LOW);
    EXPECT_EQ(codec->sample_rate, 16000);
    EXPECT_EQ(codec->ch_layout.nb_channels, 1);
    avformat_close_input(&context);

    FFmpegAudioFileReader reader(chunk.url);
    // Room for 40 s, more than the file should hold, so a file that came out too long would show
    // in the length instead of being cut off by the buffer.
    AudioBuffer all(reader.processingFormat(), 16000 * 40);
    reader.read(all);
    // The allowance is one AAC packet of 1024 samples, as encoding works in whole packets.
    EXPECT_NEAR(static_cast<double>(all.frameLength()), chunk.duration * 16000, 1024);
    // The tone is there; a low-rate AAC of a pure tone overshoots its peak, so no more is asked.
    EXPECT_GT(peakOf(all), 0.3f);

    f.recorder->stop();
    EXPECT_EQ(f.log.chunksSeen().size(), 1u);  // nothing left open
}

TEST(RecorderTests, ReadsItsTestHooksFromTheEnvironment) {
    struct Case {
        const char* value;
        double expected;
    };
    // The whole value must be a number, so a space on either side gives the default of 1, just
    // like an unset or empty variable. Zero is a number and is passed on as it is.
    const Case cases[] = {{nullptr, 1}, {"", 1},    {"fast", 1},  {" 2", 1},
                          {"2 ", 1},    {"10", 10}, {"2.5", 2.5}, {"0", 0}};
    for (const auto& c : cases) {
        ScopedEnv speed("QUILLMERE_RECORDER_SPEED", c.value);
        EXPECT_EQ(Recorder::testSpeed(), c.expected) << (c.value ? c.value : "(unset)");
    }
    // The leading ~ is replaced from HOME, which is fixed here so that the expected path does not
    // depend on who runs the test.
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv input("QUILLMERE_RECORDER_INPUT", "~/talk.m4a");
        EXPECT_EQ(Recorder::testInput(), std::filesystem::path("/home/someone/talk.m4a"));
    }
    {
        ScopedEnv input("QUILLMERE_RECORDER_INPUT", "");
        EXPECT_EQ(Recorder::testInput(), std::nullopt);
    }
    ScopedEnv system("QUILLMERE_RECORDER_SYSTEM_INPUT", "/tmp/other.wav");
    EXPECT_EQ(Recorder::testSystemInput(), std::filesystem::path("/tmp/other.wav"));
}

TEST(RecorderTests, AMissingTestFileFailsTheStart) {
    RecorderFixture f;
    ScopedEnv input("QUILLMERE_RECORDER_INPUT", (f.dir / "missing.wav").c_str());
    EXPECT_ANY_THROW(f.recorder->start());
    EXPECT_FALSE(f.recorder->isRunning());
}

// Silence is counted in buffered sound, not in time passed. 99 zero buffers stay under the limit,
// the hundredth reports it, and 50 more add nothing; the first buffer with sound reports the end,
// once.
TEST(RecorderTests, ReportsTenSecondsOfMicrophoneZerosOnceAndTheirEnd) {
    RecorderFixture f;
    f.recorder->start();
    f.speak(9.9, 0);
    EXPECT_TRUE(f.events(Kind::micSilent).empty());
    f.speak(0.1, 0);
    f.speak(5, 0);
    ASSERT_EQ(f.events(Kind::micSilent), std::vector{Recorder::Event::micSilent(true)});
    f.speak(0.1, 0.2f);
    f.speak(1, 0.2f);
    EXPECT_EQ(f.events(Kind::micSilent),
              (std::vector{Recorder::Event::micSilent(true), Recorder::Event::micSilent(false)}));

    // Stopping while silent clears the report.
    f.speak(10, 0);
    // The count started again after the sound, so ten new seconds make the third event. Stopping
    // then adds the fourth, so the owner is not left showing a silent microphone.
    EXPECT_EQ(f.events(Kind::micSilent).size(), 3u);
    f.recorder->stop();
    auto silent = f.events(Kind::micSilent);
    ASSERT_EQ(silent.size(), 4u);
    EXPECT_EQ(silent.back(), Recorder::Event::micSilent(false));
    EXPECT_TRUE(f.events(Kind::failed).empty());
}

// Repeated calls must have no effect: a second start would open the microphone twice, and a second
// stop would hand over the chunk twice.
TEST(RecorderTests, StartsOnceAndStopsOnce) {
    RecorderFixture f;
    f.recorder->stop();
    EXPECT_TRUE(f.log.eventsSeen().empty());
    f.recorder->start();
    f.recorder->start();
    EXPECT_EQ(f.mic->starts, 1);
    f.speak(1, 0.1f);
    f.recorder->stop();
    f.recorder->stop();
    EXPECT_EQ(f.mic->stops, 1);
    EXPECT_EQ(f.log.chunksSeen().size(), 1u);
    EXPECT_TRUE(f.log.eventsSeen().empty());
    EXPECT_FALSE(f.recorder->isRunning());
}

// The failure goes to the caller as an exception, since nothing has begun that an event could
// report on.
TEST(RecorderTests, WithoutAMicrophoneTheStartFails) {
    RecorderFixture f;
    f.mic->failStart = true;
    try {
        f.recorder->start();
        ADD_FAILURE() << "started without a microphone";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.description(), "マイクが見つかりません");
    }
    EXPECT_FALSE(f.recorder->isRunning());
}

TEST(RecorderTests, SystemAudioWhileStoppedOnlySetsTheFlag) {
    RecorderFixture f;
    f.recorder->setSystemAudio(true);
    EXPECT_TRUE(f.recorder->systemAudio());
    EXPECT_EQ(f.tap->starts, 0);
    // The clock has no value while the tap is not running. Once it runs, silence is counted even
    // before any sound has arrived.
    EXPECT_EQ(f.recorder->systemClock().silentSeconds(Date::now()), std::nullopt);
    f.recorder->start();
    EXPECT_EQ(f.tap->starts, 1);
    EXPECT_TRUE(f.recorder->systemClock().silentSeconds(Date::now()).has_value());
    f.recorder->stop();
    EXPECT_FALSE(f.tap->running);
    // The observer for output changes goes with the tap, so a later change cannot restart it in a
    // stopped recorder.
    EXPECT_TRUE(f.tap->observers.empty());
    EXPECT_EQ(f.recorder->systemClock().silentSeconds(Date::now()), std::nullopt);
}

TEST(RecorderTests, MixesTheComputerSoundIntoTheMicrophone) {
    RecorderFixture f;
    f.recorder->setSystemAudio(true);
    f.recorder->start();
    // Delivered ahead of the microphone buffer, so that it is waiting when that buffer is mixed.
    // The 800 samples cover half of the 1600, which puts the edge between samples 799 and 800.
    f.tap->deliver(filled(800, 0.5f));
    f.speak(0.1, 0);
    EXPECT_NEAR(*f.recorder->systemClock().silentSeconds(Date::now()), 0, 1);
    f.recorder->setSystemAudio(false);  // leftover sound is not mixed any more
    f.speak(0.1, 0);
    f.recorder->stop();
    auto chunks = f.log.chunksSeen();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_FLOAT_EQ(static_cast<float>(chunks[0].peak), 0.5f);
    // The microphone's own peak is taken without the computer sound, so it stays 0 while the mixed
    // chunk reaches 0.5.
    EXPECT_EQ(chunks[0].micPeak, 0.0);
    auto& samples = f.files.written[chunks[0].url];
    // Two microphone buffers of 1600 samples: the microphone alone sets the length, and the tap
    // adds none.
    ASSERT_EQ(samples.size(), 3200u);
    EXPECT_EQ(samples[799], 0.5f);
    EXPECT_EQ(samples[800], 0.0f);
}

// The microphone matters more than the computer sound, so the start goes through and the tap's
// failure is only reported.
TEST(RecorderTests, ATapThatFailsAtStartIsAnEventAndTheMicrophoneGoesOn) {
    RecorderFixture f;
    f.tap->failStart = true;
    f.recorder->setSystemAudio(true);
    f.recorder->start();
    EXPECT_TRUE(f.recorder->isRunning());
    auto failed = f.events(Kind::systemFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(
        failed[0].text,
        "このコンピュータから出る音を取れません: このコンピュータから出る音を取る録音の流れを作れ"
        "ません（6）");
    f.speak(1, 0.3f);
    // Asked for directly, the failure is thrown to the caller.
    EXPECT_THROW(f.recorder->setSystemAudio(true), CaptureError);
    f.recorder->stop();
    ASSERT_EQ(f.log.chunksSeen().size(), 1u);
    EXPECT_FLOAT_EQ(static_cast<float>(f.log.chunksSeen().at(0).peak), 0.3f);
}

TEST(RecorderTests, ANewDefaultOutputRestartsOnlyTheTap) {
    RecorderFixture f;
    f.recorder->setSystemAudio(true);
    f.recorder->start();
    f.speak(1, 0.1f);
    f.tap->changeOutput();
    // The change is handled on the main executor, so nothing happens until it is pumped.
    ASSERT_TRUE(f.main->pumpUntil([&] { return f.tap->starts == 2; }));
    EXPECT_EQ(f.tap->observers.size(), 1u);  // registered once
    f.speak(1, 0.1f);
    EXPECT_TRUE(f.log.chunksSeen().empty());  // the chunk goes on
    // A restart that fails leaves the tap stopped until it is asked for again.
    f.tap->failStart = true;
    f.tap->changeOutput();
    ASSERT_TRUE(f.main->pumpUntil([&] { return !f.events(Kind::systemFailed).empty(); }));
    EXPECT_EQ(f.events(Kind::systemFailed).at(0).text,
              "このコンピュータから出る音を取り直せません: このコンピュータから出る音を取る録音の"
              "流れを作れません（6）");
    EXPECT_FALSE(f.tap->running);
    // The flag tells what was asked for, not whether the tap is running, so it stays set after the
    // failed restart.
    EXPECT_TRUE(f.recorder->systemAudio());
    f.recorder->stop();
    ASSERT_EQ(f.log.chunksSeen().size(), 1u);
    // One second before the change and one after it lie in a single chunk, so restarting the tap
    // did not cut the recording.
    EXPECT_EQ(f.log.chunksSeen().at(0).duration, 2.0);
}

TEST(RecorderTests, ANewInputDeviceFinishesTheChunkAndContinuesInANewOne) {
    RecorderFixture f;
    f.recorder->start();
    f.speak(1, 0.1f);
    f.mic->change();
    ASSERT_TRUE(f.main->pumpUntil([&] { return f.mic->starts == 2; }));
    // The open chunk is closed before the microphone starts again, so it is already here once the
    // second start is counted.
    ASSERT_EQ(f.log.chunksSeen().size(), 1u);
    f.speak(1, 0.1f);
    f.mic->failStart = true;
    f.mic->change();
    ASSERT_TRUE(f.main->pumpUntil([&] { return !f.events(Kind::failed).empty(); }));
    EXPECT_EQ(f.events(Kind::failed).at(0).text, "マイクを付け直せません: マイクが見つかりません");
    // The chunk was finished before the restart failed, so its second of sound is not lost. The
    // recorder still counts as running, and the stop below finds nothing open to hand over.
    EXPECT_EQ(f.log.chunksSeen().size(), 2u);
    EXPECT_TRUE(f.recorder->isRunning());
    f.recorder->stop();
    EXPECT_EQ(f.log.chunksSeen().size(), 2u);
}

TEST(RecorderTests, AChunkThatCannotBeFinishedIsReportedNotDropped) {
    RecorderFixture f;
    f.recorder->start();
    f.speak(1, 0.1f);
    // The samples are already written and only closing the file fails, so sound is on disk that no
    // chunk callback will announce.
    f.files.failClose = true;
    f.recorder->stop();
    EXPECT_TRUE(f.log.chunksSeen().empty());
    auto failed = f.events(Kind::failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text,
              "録音を書けません: " + errorText::of(FFmpegError("av_write_trailer", -ENOSPC)));
    ASSERT_EQ(f.files.written.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(f.files.written.begin()->first));
    // The event says where the unfinished chunk lies, so the owner can still use it.
    EXPECT_EQ(failed[0].chunk, f.files.written.begin()->first);
}

TEST(RecorderTests, AChunkCutThatFailsWhileRecordingNamesItsFile) {
    RecorderFixture f;
    f.recorder->start();
    f.speak(1, 0.1f);
    f.files.failClose = true;
    // The next buffer is stamped 10 s after the end of the last one. It cannot join the open
    // chunk, so closing that chunk, which fails here, happens on the capture queue and not in a
    // stop.
    f.clock += 10;  // a gap ends the open chunk
    f.speak(0.1, 0.1f);
    auto failed = f.events(Kind::failed);
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_TRUE(failed[0].chunk);
    EXPECT_TRUE(std::filesystem::exists(*failed[0].chunk));
    EXPECT_EQ(failed[0].chunk->parent_path(), f.dir / "recording");
    // Closing works again from here, so the chunk begun after the gap can be finished and adds no
    // failure to the count below.
    f.files.failClose = false;
    f.recorder->stop();
    // A buffer that failed for another reason leaves no chunk behind.
    f.recorder->start();
    f.files.failAppends = 1;
    f.speak(0.1, 0.1f);
    auto later = f.events(Kind::failed);
    ASSERT_EQ(later.size(), 2u);
    // Only a failed close leaves a finished stretch of sound to point at; a failed append names no
    // file.
    EXPECT_EQ(later[1].chunk, std::nullopt);
    f.recorder->stop();
}

// The last reference is dropped by a task on the recorder's own queue, so the queue is torn down
// by the very thread that is running it. Waiting there for that thread to end would never return.
TEST(RecorderTests, ReleasedFromItsOwnQueueWhileRunningItShutsDownCleanly) {
    RecorderFixture f;
    f.recorder->start();
    f.speak(1, 0.1f);
    std::weak_ptr<Recorder> weak = f.recorder;
    std::atomic<bool> released{false};
    std::atomic<pid_t> queueThread{0};
    // Taken before the move below, which leaves the fixture's pointer empty.
    SerialQueue& queue = f.recorder->queue();
    queue.post([r = std::move(f.recorder), &released, &queueThread]() mutable {
        // The kernel's thread number is noted before the release, because it names the thread's
        // folder under /proc/self/task, which is watched below.
        queueThread = static_cast<pid_t>(::syscall(SYS_gettid));
        r.reset();  // the recorder, its queue and that queue's io_context go from here
        // Set last and in the test's own variable, since the recorder is already gone at this
        // point.
        released = true;
    });
    ASSERT_TRUE(testing::waitUntil([&] { return released.load(); }, testing::waitDeadline));
    EXPECT_TRUE(weak.expired());
    // Stopping on release finished and reported the open chunk.
    EXPECT_EQ(f.log.chunksSeen().size(), 1u);
    // The queue's thread leaves by itself; freed memory it still used on its way out would
    // show here.
    const auto task = std::filesystem::path("/proc/self/task") / std::to_string(queueThread.load());
    // The folder disappears when the thread has ended, which shows its exit without a handle to
    // join.
    EXPECT_TRUE(testing::waitUntil([&] { return !std::filesystem::exists(task); },
                                   testing::waitDeadline));
}

TEST(RecorderTests, AFailedBufferIsAnEventAndRecordingGoesOn) {
    RecorderFixture f;
    f.recorder->start();
    // Just one append fails. The buffers after it are written as usual, so the recording still
    // ends in a single chunk.
    f.files.failAppends = 1;
    f.speak(0.1, 0.1f);
    auto failed = f.events(Kind::failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text,
              "録音を書けません: " + errorText::of(FFmpegError("av_interleaved_write_frame", -EIO)));
    f.speak(1, 0.1f);
    f.recorder->stop();
    ASSERT_EQ(f.log.chunksSeen().size(), 1u);
}

// The two files differ in rate, so the system sound has to be resampled to 16000 Hz before it can
// be added to the microphone's.
TEST(RecorderTests, ATestSystemFileIsMixedIntoTheTestMicrophone) {
    TempDir inputs;
    testing::writeWav(inputs / "mic.wav", testing::tone(3, 16000, 300, 0.2f), 16000, 1);
    testing::writeWav(inputs / "system.wav", testing::tone(3, 48000, 500, 0.3f), 48000, 1);
    RecorderFixture f(false);
    ScopedEnv input("QUILLMERE_RECORDER_INPUT", (inputs / "mic.wav").c_str());
    ScopedEnv system("QUILLMERE_RECORDER_SYSTEM_INPUT", (inputs / "system.wav").c_str());
    ScopedEnv speed("QUILLMERE_RECORDER_SPEED", "10");
    f.recorder->setSystemAudio(true);
    f.recorder->start();
    ASSERT_TRUE(testing::waitUntil([&] { return !f.events(Kind::inputEnded).empty(); },
                                   std::chrono::seconds(10)));
    // The system file stands in for the tap, so the tap is not started although system audio is
    // on.
    EXPECT_EQ(f.tap->starts, 0);
    auto chunks = f.log.chunksSeen();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_NEAR(chunks[0].micPeak, 0.2, 0.01);
    // The microphone tone alone stays near 0.2, while the two together can reach about 0.5, so a
    // peak above 0.3 shows that they were added.
    EXPECT_GT(chunks[0].peak, 0.3);
    f.recorder->stop();
}

}  // namespace
}  // namespace quillmere
