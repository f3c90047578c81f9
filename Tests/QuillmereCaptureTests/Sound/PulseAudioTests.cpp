/*
 * Runs the microphone source, the system audio tap and a whole Recorder against a PulseAudio
 * server shared by the suite, then checks what they do when no server can be reached. Sound comes
 * from two sides: a WAV file played by another process, which the tap must record, and a stream of
 * this process, which it must leave out. Loudness tells the two apart. Callbacks arrive while the
 * test thread waits, so what they write is locked or atomic. Tests that change the server's
 * default devices set them back at their end, since later tests use the same server.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../CaptureFakes.hpp"
#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCapture/Chunks/Recorder.hpp"
#include "QuillmereCapture/Sound/PulseConnection.hpp"
#include "QuillmereCapture/Sound/PulseMicSource.hpp"
#include "QuillmereCapture/Sound/PulseSystemAudioTap.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/PulseServer.hpp"
#include "Support/PumpMainExecutor.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::PulseServer;
using testing::ScopedEnv;
using testing::TempDir;

/// Everything a tap delivered.
struct Heard {
    std::mutex lock;
    std::int64_t frames = 0;
    float peak = 0;

    // The returned function holds this object's address, so the Heard must stay in place until the
    // tap has stopped delivering.
    SystemAudioTap::Deliver deliver() {
        return [this](const AudioBuffer& buffer) {
            // seconds() divides by a fixed 16000, so its result is right only while the tap
            // delivers this format.
            EXPECT_EQ(buffer.format(), ChunkFormat::pcm());
            std::lock_guard guard(lock);
            frames += buffer.frameLength();
            peak = std::max(peak, peakOf(buffer));
        };
    }
    double seconds() {
        std::lock_guard guard(lock);
        return static_cast<double>(frames) / 16000.0;
    }
    float loudest() {
        std::lock_guard guard(lock);
        return peak;
    }
};

/// Sound played by this very process onto the default sink.
class OwnPlayback {
public:
    // Each step that fails returns early and leaves playing_ false. The constructor reports
    // nothing itself, so a test has to check playing() before it relies on the sound.
    explicit OwnPlayback(const std::vector<float>& samples) : connection_("Quillmere test") {
        if (connection_.connect() != 0)
            return;
        // Held from creating the stream to writing it, which means that waitReady is called with
        // the lock taken.
        PulseConnection::Lock lock(connection_);
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
        stream_ = pa_stream_new(connection_.context(), "own playback", &spec, nullptr);
        if (!stream_ ||
            pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr,
                                       nullptr) < 0 ||
            !connection_.waitReady(stream_))
            return;
        // With a null free callback PulseAudio copies the samples during the call, so the vector
        // may be a temporary that is gone once the constructor returns.
        playing_ = pa_stream_write(stream_, samples.data(), samples.size() * sizeof(float), nullptr,
                                   0, PA_SEEK_RELATIVE) == 0;
    }
    ~OwnPlayback() {
        if (!stream_)
            return;
        // The lock is a local of the destructor's body and is released before the member
        // connection_ is destroyed.
        PulseConnection::Lock lock(connection_);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    bool playing() const { return playing_; }

private:
    PulseConnection connection_;
    pa_stream* stream_ = nullptr;
    bool playing_ = false;
};

class PulseAudioTests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Created once for the suite rather than per test, so a default sink or source changed by
        // one test is still changed in the next unless it is put back.
        server = new PulseServer();
        files = new TempDir("quillmere-pulse-files");
        // Another process's sound: 1.5 s of a loud tone, at the sink's own rate and in stereo.
        auto tone = testing::tone(1.5, 48000, 440, 0.5f);
        // Each sample is written twice, left and right alike, so a mix of the two channels down to
        // one by averaging keeps the peak of 0.5.
        std::vector<float> interleaved;
        for (float s : tone) {
            interleaved.push_back(s);
            interleaved.push_back(s);
        }
        testing::writeWav(*files / "other.wav", interleaved, 48000, 2);
    }
    static void TearDownTestSuite() {
        delete server;
        delete files;
        server = nullptr;
        files = nullptr;
    }
    static PulseServer* server;
    static TempDir* files;
};
PulseServer* PulseAudioTests::server = nullptr;
TempDir* PulseAudioTests::files = nullptr;

TEST_F(PulseAudioTests, TapRecordsOtherProcessesButNotOurOwnPlayback) {
    QUILLMERE_REQUIRE_PULSE(*server);
    PulseSystemAudioTap tap;
    Heard heard;
    // Started before either sound plays, so the tap is already running when both streams appear.
    tap.start(heard.deliver());
    EXPECT_TRUE(tap.isRunning());
    EXPECT_EQ(PulseSystemAudioTap::defaultOutputUID(), PulseServer::sink);

    // Our own playback goes on through the other process's sound and is louder than it. The
    // tap learns of our stream before the other one, so once the other's sound has been heard,
    // our own would have been heard too: recorded, it would show in the loudest sample.
    OwnPlayback own(testing::tone(6.0, 16000, 440, 0.95f));
    ASSERT_TRUE(own.playing());
    // Our own stream is playing at this point, so a true here would mean that this process counts
    // as one of the others.
    EXPECT_FALSE(SystemAudioTap::othersPlayingOutput());

    auto player = server->play(*files / "other.wav");
    ASSERT_TRUE(player);
    EXPECT_TRUE(testing::waitUntil([] { return SystemAudioTap::othersPlayingOutput(); },
                                   testing::waitDeadline));
    EXPECT_TRUE(player->wait());
    // The file lasts 1.5 s; asking for 1.2 s leaves some room for sound lost while the tap picks
    // up the new stream.
    EXPECT_TRUE(testing::waitUntil([&] { return heard.seconds() >= 1.2; }, testing::waitDeadline))
        << heard.seconds();
    // The other process's tone peaks at 0.5 and ours at 0.95, so a peak between 0.4 and 0.6 means
    // that the first was recorded and the second was not.
    EXPECT_GT(heard.loudest(), 0.4f);
    EXPECT_LT(heard.loudest(), 0.6f) << "our own playback was recorded";
    // Our own stream holds 6 s of sound. Staying under 2 s shows that its length is not counted
    // either.
    EXPECT_LT(heard.seconds(), 2.0);
    tap.stop();
    EXPECT_FALSE(tap.isRunning());
    EXPECT_FALSE(SystemAudioTap::othersPlayingOutput());
}

/// The sound server's tap, counting its starts.
class CountingTap : public SystemAudioTap {
public:
    // The recorder takes ownership of the tap, so the count lives in a shared object that the test
    // can still read.
    explicit CountingTap(std::shared_ptr<std::atomic<int>> starts) : starts_(std::move(starts)) {}
    void start(Deliver deliver) override {
        // Counted before the inner tap starts, so a start that throws is counted too.
        ++*starts_;
        inner_.start(std::move(deliver));
    }
    void stop() override { inner_.stop(); }
    bool isRunning() const override { return inner_.isRunning(); }
    Listener observeDefaultOutput(SerialQueue& queue, std::function<void()> handler) override {
        return inner_.observeDefaultOutput(queue, std::move(handler));
    }
    // The listener came from inner_ in observeDefaultOutput, so it has to go back to the same
    // object.
    void removeObserver(Listener listener) override { inner_.removeObserver(listener); }

private:
    PulseSystemAudioTap inner_;
    std::shared_ptr<std::atomic<int>> starts_;
};

TEST_F(PulseAudioTests, RecorderMixesTheComputerSoundAndFollowsANewDefaultSink) {
    QUILLMERE_REQUIRE_PULSE(*server);
    ScopedEnv noInput("QUILLMERE_RECORDER_INPUT", nullptr);
    ScopedEnv noSystemInput("QUILLMERE_RECORDER_SYSTEM_INPUT", nullptr);
    TempDir dir;
    testing::FakeFiles fakeFiles;
    testing::RecorderLog log;
    auto mic = std::make_shared<testing::FakeMicState>();
    auto starts = std::make_shared<std::atomic<int>>(0);
    auto main = std::make_shared<testing::PumpMainExecutor>();
    Recorder::Devices devices;
    devices.makeMic = testing::fakeMics(mic);
    devices.tap = std::make_unique<CountingTap>(starts);
    devices.makeFile = fakeFiles.factory();
    auto recorder =
        Recorder::make(dir.path(), log.onChunk(), log.onEvent(), main, std::move(devices));
    recorder->setSystemAudio(true);
    recorder->start();
    ASSERT_EQ(*starts, 1);

    // The microphone hears nothing; the chunk gets the computer's sound alone. A freshly loaded
    // null sink may start handing out its sound a while after the player began, so the
    // microphone goes on until the computer's sound has been heard and half a second more.
    // Until the clock has noted a sound it counts silence from the start of recording, which
    // lies before `playedAt`; only a sound noted after the player began counts as heard.
    Date playedAt;
    // Feeds the microphone silence until the computer's sound is noted, and returns false if
    // atMost runs out first. It holds playedAt by reference, so the value set just before the
    // player starts is the one used.
    auto speakUntilHeard = [&](std::chrono::milliseconds atMost) {
        auto until = std::chrono::steady_clock::now() + atMost;
        std::optional<std::chrono::steady_clock::time_point> heardAt;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            // 1600 zero samples at 16000 Hz are 0.1 s, matching the sleep above, so the microphone
            // keeps about the pace of real time.
            mic->speak(AudioBuffer::mono(std::vector<float>(1600, 0.0f), 16000), Date::now());
            const Date now = Date::now();
            auto silent = recorder->systemClock().silentSeconds(now);
            // The last test turns away sounds older than the player. At 0.1 s after playedAt, a
            // silence of 0.15 s means a sound from before it and is refused; at 0.3 s the same
            // silence is accepted.
            if (!heardAt && silent && *silent < 0.2 && *silent < now.since(playedAt))
                heardAt = std::chrono::steady_clock::now();
            if (heardAt && std::chrono::steady_clock::now() - *heardAt > 500ms)
                return true;
        }
        return false;
    };

    ASSERT_TRUE(server->pactl({"load-module", "module-null-sink", "sink_name=quillmere_other"}));
    ASSERT_TRUE(server->pactl({"set-default-sink", "quillmere_other"}));
    // Waits by pumping main, the executor handed to the recorder, instead of sleeping. The count
    // goes from 1 to 2 when the tap is started again for the new sink.
    EXPECT_TRUE(main->pumpUntil([&] { return *starts == 2; }, testing::waitDeadline))
        << "the tap did not restart";
    EXPECT_EQ(PulseSystemAudioTap::defaultOutputUID(), "quillmere_other");

    playedAt = Date::now();
    auto player = server->play(*files / "other.wav");
    ASSERT_TRUE(player);
    EXPECT_TRUE(speakUntilHeard(15000ms))
        << "the restarted tap heard nothing on the new default sink";
    EXPECT_TRUE(player->wait());
    EXPECT_TRUE(log.chunksSeen().empty());  // an output change keeps the chunk going
    recorder->stop();
    auto chunks = log.chunksSeen();
    ASSERT_EQ(chunks.size(), 1u);
    // The tone peaks at 0.5 and the microphone gave zeros, so a chunk peak above 0.3 can come only
    // from the tap.
    EXPECT_GT(chunks[0].peak, 0.3);
    EXPECT_EQ(chunks[0].micPeak, 0.0);
    EXPECT_TRUE(log.eventsSeen().empty());

    server->pactl({"set-default-sink", PulseServer::sink});
    server->pactl({"unload-module", "module-null-sink"});  // fine if it takes both: the next
    server->pactl(
        {"load-module", "module-null-sink", std::string("sink_name=") + PulseServer::sink});
    // Set a second time because unloading by module name may have removed the original sink, and
    // with it the default chosen above.
    server->pactl({"set-default-sink", PulseServer::sink});
}

TEST_F(PulseAudioTests, MicrophoneRecordsTheDefaultSourceAndNoticesAChange) {
    QUILLMERE_REQUIRE_PULSE(*server);
    PulseMicSource mic;
    std::mutex lock;
    std::int64_t frames = 0;
    AudioFormat format;
    std::atomic<int> changes{0};
    mic.start(
        [&](const AudioBuffer& buffer, Date time) {
            std::lock_guard guard(lock);
            frames += buffer.frameLength();
            format = buffer.format();
            // A time stamp may lie in the past by the length of the buffer, but not in the future.
            EXPECT_LE(time, Date::now());
        },
        [&] { ++changes; });
    EXPECT_TRUE(testing::waitUntil(
        [&] {
            std::lock_guard guard(lock);
            return frames > 0;
        },
        testing::waitDeadline));
    {
        std::lock_guard guard(lock);
        EXPECT_GT(format.sampleRate, 0);
        EXPECT_GT(format.channelCount, 0);
    }
    // A second source has to exist before it can be made the default, and making it the default is
    // the change the microphone should report.
    ASSERT_TRUE(
        server->pactl({"load-module", "module-null-source", "source_name=quillmere_other_mic"}));
    ASSERT_TRUE(server->pactl({"set-default-source", "quillmere_other_mic"}));
    EXPECT_TRUE(testing::waitUntil([&] { return changes > 0; }, testing::waitDeadline));
    mic.stop();
    // Read after the stop, so a second notice for the same change would show here as 2.
    EXPECT_EQ(changes, 1);
    server->pactl({"set-default-source", PulseServer::source});
}

TEST(PulseAudioWithoutServerTests, EveryPathSaysTheServerIsMissing) {
    TempDir dir;
    // The path lies in a fresh, empty directory, so no socket can be there and connecting must
    // fail.
    ScopedEnv server("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str());
    PulseMicSource mic;
    // A start that succeeds is noted as a failure and the test goes on to the tap. An exception of
    // another type is not caught here and fails the test.
    try {
        mic.start([](const AudioBuffer&, Date) {}, [] {});
        ADD_FAILURE() << "microphone started without a server";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.kind(), CaptureError::Kind::coreAudio);
        EXPECT_NE(error.status(), 0);
    }
    PulseSystemAudioTap tap;
    try {
        tap.start([](const AudioBuffer&) {});
        ADD_FAILURE() << "tap started without a server";
    } catch (const CaptureError& error) {
        // The text says that no recording stream for the sound coming out of this computer can be
        // created.
        EXPECT_EQ(error.text(), "このコンピュータから出る音を取る録音の流れを作れません");
        EXPECT_NE(error.status(), 0);
    }
    EXPECT_FALSE(tap.isRunning());
    // Asking whether others play gives false without a server, while asking for the default output
    // throws; callers have to handle the two differently.
    EXPECT_FALSE(SystemAudioTap::othersPlayingOutput());
    EXPECT_THROW(PulseSystemAudioTap::defaultOutputUID(), CaptureError);
    SerialQueue queue("test");
    // Observing must not throw without a server, and the listener it returns must still be
    // accepted for removal.
    auto listener = tap.observeDefaultOutput(queue, [] {});
    tap.removeObserver(listener);
}

}  // namespace
}  // namespace quillmere
