/*
 * Checks sound file decoding, tempo change and playback on files made while the tests run. One 440
 * Hz tone is written as WAV and re-encoded with ffmpeg, and what comes back is judged by its
 * length and by counted sign changes, so lossy codecs never need a sample-by-sample comparison.
 * Tests that want no sound server point PULSE_SERVER at a socket path nobody created, and the one
 * that also calls play does so in a child process. The closing fixture keeps one PulseServer for
 * its whole suite and judges playback speed by the clock.
 */
#include "QuillmereUI/Player/SoundFilePlayer.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include "QuillmereUI/Player/AudioPlayer.hpp"
#include "QuillmereUI/Player/TempoStream.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/PulseServer.hpp"
#include "Support/QtWait.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

extern char** environ;

namespace quillmere {
namespace {

using testing::PulseServer;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Plain numbers further down depend on this value: the seek to 3.0 must leave 1.0 second, and the
// tempo test expects three seconds to remain after reading one. Change them together.
constexpr double toneSeconds = 4.0;

/// The stored formats, made at test time from one 440 Hz tone: a 44.1 kHz WAV, the chunk
/// format (16 kHz mono AAC in MPEG-4), Opus in CAF and MP3.
struct ToneFiles {
    // Must stay above wav, because members are initialised in declaration order and wav is a path
    // inside this folder.
    TempDir dir{"quillmere-player"};
    fs::path wav = dir / "source.wav";
    ToneFiles() {
        testing::writeWav(wav, testing::tone(toneSeconds, 44100, 440.0, 0.5f), 44100, 1);
    }
    /// Encodes the tone with ffmpeg; empty when ffmpeg fails.
    fs::path encoded(const std::string& name, const std::vector<std::string>& codec) const {
        const fs::path out = dir / name;
        // -nostdin keeps ffmpeg from reading the test's own input, and -y makes it overwrite an
        // existing output instead of asking.
        std::vector<std::string> args{"ffmpeg", "-nostdin", "-y", "-i", wav.string()};
        // ffmpeg applies options to the next file named, so the codec options have to stand after
        // the input and before the output path.
        args.insert(args.end(), codec.begin(), codec.end());
        args.push_back(out.string());
        // Success needs both a zero exit status and a file on disk. The empty path returned
        // otherwise is what callers assert on before opening anything.
        if (testing::runQuietly(args) != 0 || !fs::exists(out))
            return {};
        return out;
    }
};

// The name is also the output file name, and its extension is what tells ffmpeg which container to
// write.
struct Format {
    const char* name;
    std::vector<std::string> codec;
};

const std::vector<Format>& formats() {
    // Built once and kept for the whole run, so references to its elements, such as the one the
    // playback test holds, stay valid.
    static const std::vector<Format> all{
        {"tone.wav", {"-c:a", "pcm_s16le"}},
        {"tone.m4a", {"-c:a", "aac", "-ar", "16000", "-ac", "1"}},
        {"tone.caf", {"-c:a", "libopus", "-b:a", "32k"}},
        {"tone.mp3", {"-c:a", "libmp3lame", "-ar", "44100"}},
    };
    return all;
}

/// Sign changes per second of the first channel: twice the pitch of a pure tone.
double crossingsPerSecond(const std::vector<float>& samples, int channels, int rate) {
    int crossings = 0;
    // Starts at the second frame and compares it with the first, looking at channel 0 alone. A
    // sample of exactly zero counts as positive. A 440 Hz tone changes sign twice per cycle, hence
    // the 880 expected by the callers.
    for (std::size_t i = static_cast<std::size_t>(channels); i < samples.size();
         i += static_cast<std::size_t>(channels))
        if ((samples[i - static_cast<std::size_t>(channels)] < 0) != (samples[i] < 0))
            ++crossings;
    // Dividing by the channel count turns samples into frames. With no samples at all the result
    // is 0 / 0, a NaN, which no EXPECT_NEAR accepts, so silence from a decoder cannot pass.
    const double seconds = static_cast<double>(samples.size() / channels) / rate;
    return crossings / seconds;
}

std::vector<float> readAll(AudioStreamDecoder& decoder) {
    std::vector<float> out;
    // The body is empty because read adds each block to the end of out; the callers measure the
    // full length of the result. Reading begins wherever the decoder stands, so after a seek this
    // returns only the rest.
    while (decoder.read(out, 4096) > 0) {
    }
    return out;
}

TEST(SoundFilePlayerTests, DecoderReadsEveryStoredFormatAndSeeksWithinIt) {
    ToneFiles files;
    for (const auto& format : formats()) {
        SCOPED_TRACE(format.name);
        const fs::path file = files.encoded(format.name, format.codec);
        ASSERT_FALSE(file.empty()) << "ffmpeg could not make the fixture";
        AudioStreamDecoder decoder(file);
        // The tolerance leaves room for the padding of block-based codecs: one AAC frame of 1024
        // samples lasts 64 ms at 16 kHz.
        EXPECT_NEAR(decoder.duration(), toneSeconds, 0.08);
        // Taken from the decoder, not from the source tone, since the encodings differ: the m4a
        // file is 16 kHz while the WAV is 44.1 kHz.
        const int rate = decoder.sampleRate();
        const int channels = decoder.channels();
        const auto whole = readAll(decoder);
        EXPECT_NEAR(static_cast<double>(whole.size() / channels) / rate, toneSeconds, 0.08);
        EXPECT_NEAR(crossingsPerSecond(whole, channels, rate), 880, 20);

        // The decoder has just been read to its end, so this also checks that a seek clears the
        // end state. From 3.0 of 4.0 seconds, 1.0 is left.
        decoder.seek(3.0);
        const auto rest = readAll(decoder);
        EXPECT_NEAR(static_cast<double>(rest.size() / channels) / rate, 1.0, 0.08);
        // MP3 resumes with a few milliseconds of the encoder's delay after a seek.
        EXPECT_NEAR(crossingsPerSecond(rest, channels, rate), 880, 60);

        decoder.seek(0);  // back to the start after reaching the end
        EXPECT_NEAR(static_cast<double>(readAll(decoder).size() / channels) / rate, toneSeconds,
                    0.08);
    }
}

TEST(SoundFilePlayerTests, RateChangeKeepsThePitch) {
    ToneFiles files;
    // Covers both directions: four seconds become about 2.67 at 1.5, 5.33 at 0.75 and 2.0 at 2.0.
    for (const float tempo : {1.5f, 0.75f, 2.0f}) {
        SCOPED_TRACE(tempo);
        TempoStream stream(std::make_unique<AudioStreamDecoder>(files.wav));
        stream.setTempo(tempo);
        std::vector<float> out(4096);
        std::vector<float> all;
        std::size_t got = 0;
        // A read may fill less than the buffer, so only the first got samples are kept; zero ends
        // the stream.
        while ((got = stream.read(out.data(), out.size())) > 0)
            all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got));
        EXPECT_TRUE(stream.finished());
        // Shorter or longer by the rate, at the same pitch.
        EXPECT_NEAR(static_cast<double>(all.size()) / 44100, toneSeconds / tempo, 0.15);
        EXPECT_NEAR(crossingsPerSecond(all, 1, 44100), 880, 25);
        // Handed time is measured in the source, not in output, so it reaches four seconds at each
        // tempo.
        EXPECT_NEAR(stream.handedTime(), toneSeconds, 0.15);
    }
}

TEST(SoundFilePlayerTests, RateChangeGoesOnFromThePlaceReached) {
    ToneFiles files;
    TempoStream stream(std::make_unique<AudioStreamDecoder>(files.wav));
    std::vector<float> out(44100);
    ASSERT_EQ(stream.read(out.data(), 44100), 44100u);  // one second at normal speed
    EXPECT_NEAR(stream.handedTime(), 1.0, 1e-9);
    // The second already handed over must keep its value across the change. Multiplying all output
    // so far by the new tempo would make the place jump from 1.0 to 2.0.
    stream.setTempo(2.0f);
    EXPECT_NEAR(stream.handedTime(), 1.0, 1e-9);
    std::size_t total = 0, got = 0;
    while ((got = stream.read(out.data(), out.size())) > 0)
        total += got;
    // The remaining three seconds take one and a half at twice the speed.
    EXPECT_NEAR(static_cast<double>(total) / 44100, 1.5, 0.1);
}

TEST(SoundFilePlayerTests, FilesThatAreNotAudioCannotBeOpened) {
    TempDir dir;
    {
        std::ofstream text(dir / "notes.m4a");
        // Plain text under an audio extension, so the refusal has to come from the contents and
        // not from the name.
        text << "not audio at all";
    }
    struct Case {
        fs::path file;
        std::string startsWith;
    };
    // A folder gets the same message as a missing file, while a file with unreadable contents gets
    // its own. Only the beginning is compared, which leaves the detail after the opening bracket
    // free.
    const Case cases[] = {
        {dir / "missing.m4a", "ファイルが見つかりません"},
        {dir / "notes.m4a", "音声として読めません（"},
        {dir.path(), "ファイルが見つかりません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            SoundFilePlayer::open(c.file);
            // Reached only when open returned normally. An exception of another type is not caught
            // here and fails the test through the framework.
            ADD_FAILURE() << "opened";
        } catch (const PlaybackError& error) {
            EXPECT_EQ(error.description().rfind(c.startsWith, 0), 0u) << error.description();
        }
    }
    AudioPlayer player;
    // Through AudioPlayer the same failure does not throw; it is kept as a message with a further
    // prefix in front.
    player.load(dir / "notes.m4a", 1, 0);
    ASSERT_TRUE(player.errorMessage());
    EXPECT_EQ(player.errorMessage()->rfind("音声を開けません: 音声として読めません", 0), 0u);
}

TEST(SoundFilePlayerTests, OpeningReadsTheLengthWithoutASoundServer) {
    ToneFiles files;
    // Nothing creates this socket, so a connection attempt during open or setPosition would find
    // no server.
    ScopedEnv noServer("PULSE_SERVER", ("unix:" + (files.dir / "none").string()).c_str());
    auto player = SoundFilePlayer::open(files.wav);
    EXPECT_NEAR(player->duration(), toneSeconds, 0.01);
    EXPECT_EQ(player->position(), 0);
    player->setPosition(2.5);
    EXPECT_NEAR(player->position(), 2.5, 1e-6);
    EXPECT_FALSE(player->isPlaying());
}

bool processUntil(const std::function<bool()>& done, int milliseconds) {
    return testing::pumpEventsUntil(done, std::chrono::milliseconds(milliseconds));
}

/// Runs in a child process (started by the test below) whose PULSE_SERVER leads nowhere, so
/// that no sound server is reachable however the rest of the suite ran.
TEST(SoundFilePlayerTests, ChildWithoutSoundServer) {
    // Set only by the parent test, which passes the WAV this way. In an ordinary run it is absent
    // and the test skips itself.
    const char* file = std::getenv("QUILLMERE_PLAYER_CHILD_FILE");
    if (!file)
        GTEST_SKIP() << "run by NoSoundServerIsReportedWithoutCrashing";
    AudioPlayer player;
    player.load(file, 5, 0);
    ASSERT_FALSE(player.errorMessage());
    // A failed start has to leave the player stopped with a message, without throwing.
    player.play(1.0);
    EXPECT_FALSE(player.isPlaying());
    ASSERT_TRUE(player.errorMessage());
    EXPECT_EQ(player.errorMessage()->rfind("音声を再生できません: ", 0), 0u);
    // The controls must stay usable after the failure: seek still moves the current time although
    // nothing sounds.
    player.toggle();
    player.seek(2);
    EXPECT_NEAR(player.currentTime(), 2, 1e-6);
}

TEST(SoundFilePlayerTests, NoSoundServerIsReportedWithoutCrashing) {
    ToneFiles files;
    std::vector<std::string> env;
    // An inherited PULSE_SERVER is left out before the new one is added, because with two entries
    // of one name it is unclear which the child would see.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("PULSE_SERVER=", 0) != 0)
            env.emplace_back(*e);
    env.push_back("PULSE_SERVER=unix:" + (files.dir / "none").string());
    env.push_back("QUILLMERE_PLAYER_CHILD_FILE=" + files.wav.string());
    std::vector<std::string> args{"/proc/self/exe",
                                  "--gtest_filter=SoundFilePlayerTests.ChildWithoutSoundServer"};
    std::vector<char*> argv, envp;
    // argv and envp only point into the strings of args and env, so neither vector may change
    // before posix_spawn returns. Both pointer lists must end in null.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (files.dir / "child.log").string();
    // File actions run in the order added: descriptor 1 is opened on the log first, then copied to
    // 2, so both output streams land in the same file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, with 0 for success.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The log is read only after the child has ended, so its output is complete.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), {});
    // Tells a child killed by a signal from one whose test merely failed, which exits normally
    // with a non-zero status.
    ASSERT_TRUE(WIFEXITED(status)) << "the child crashed:\n" << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    // The exit status alone is not enough: a skipped test or a filter that matches nothing also
    // exits with 0.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

class SoundFilePlayerPulseTests : public ::testing::Test {
protected:
    // One server is started before the first test of the suite and removed after the last, so its
    // tests share it.
    static void SetUpTestSuite() { server = new PulseServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static PulseServer* server;
};
PulseServer* SoundFilePlayerPulseTests::server = nullptr;

TEST_F(SoundFilePlayerPulseTests, PlaysStoredFormatsAtOneAndAHalfThroughTheSoundServer) {
    QUILLMERE_REQUIRE_PULSE(*server);
    ToneFiles files;
    for (const char* name : {"tone.m4a", "tone.caf"}) {
        SCOPED_TRACE(name);
        // Each name in the list above has to occur in formats(), since the result is dereferenced
        // directly. Converting to std::string compares the text instead of the pointers.
        const auto& format =
            *std::find_if(formats().begin(), formats().end(),
                          [&](const Format& f) { return f.name == std::string(name); });
        const fs::path file = files.encoded(format.name, format.codec);
        ASSERT_FALSE(file.empty());
        AudioPlayer player;
        player.setRate(1.5f);
        // The last argument puts the start of the file at 10 on the player's timeline, so playing
        // from 11.0 skips one second and the end lies at 14.
        player.load(file, 1, 10);
        ASSERT_FALSE(player.errorMessage()) << *player.errorMessage();
        player.play(11.0);  // one second into the file
        ASSERT_FALSE(player.errorMessage()) << *player.errorMessage();
        EXPECT_TRUE(player.isPlaying());
        // Three seconds of file at 1.5 take two, after the sound server's start-up.
        EXPECT_TRUE(processUntil([&] { return player.currentTime() > 11.5; }, 15000));
        // Started only once the time has passed 11.5, which keeps the sound server's start-up out
        // of the measurement.
        QElapsedTimer heard;
        heard.start();
        EXPECT_TRUE(processUntil([&] { return !player.isPlaying(); }, 15000));
        // The last 2.5 seconds of the file take 1.7 at 1.5. At normal speed they could never
        // take less than 2.5, however quiet the machine; a busy one only adds to the 1.7.
        EXPECT_LT(heard.elapsed(), 2500);
        // The lower bound catches playback that breaks off early or skips ahead.
        EXPECT_GT(heard.elapsed(), 1200);
        EXPECT_NEAR(player.currentTime(), 10 + toneSeconds, 0.1);
        EXPECT_FALSE(player.ticking());
        EXPECT_FALSE(player.errorMessage());
    }
}

}  // namespace
}  // namespace quillmere
