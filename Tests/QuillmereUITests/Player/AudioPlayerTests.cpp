/*
 * Tests the audio player against fake files, without real sound or real time. A test loads a file
 * with its offset in the conversation, drives the player, and then compares what the player
 * announces with the state of the fake file underneath. Two time scales run through it: the player
 * speaks in conversation time, the fake in file position, and the offset is the difference.
 * Playback moves only when a test calls advance, and the player learns of it at its next tick, so
 * such a test must wait or call something that refreshes the time.
 */
#include "QuillmereUI/Player/AudioPlayer.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "QuillmereUI/Player/FakeFilePlayer.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::ScopedEnv;

/// A player on fake files: "a.m4a" of 100 s and "b.m4a" of 40 s; "broken.m4a" cannot be opened.
struct PlayerFixture {
    // Has to stand before player, whose opener is made from it. The test and the opener share the
    // fakes, which lets a test inspect a file that the player opened.
    std::shared_ptr<FakeFilePlayers> files = [] {
        auto files = std::make_shared<FakeFilePlayers>();
        files->add("a.m4a", 100);
        files->add("b.m4a", 40);
        files->fail("broken.m4a", "形式が分かりません");
        return files;
    }();
    AudioPlayer player{FakeFilePlayers::opener(files)};
    // Gives the state of the file opened last, so it is of use only after a load. A test that
    // needs an earlier file must keep the pointer before loading another.
    std::shared_ptr<FakeFilePlayer::State> file() const {
        return files->last();  // checked: a pointer the fake keeps, not a list
    }
};

// Runs the event loop instead of sleeping, because the player's ticks arrive as events and would
// not fire in a blocked thread.
void waitMilliseconds(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(AudioPlayerTests, LoadSetsTheFileAndStartsAtZeroWithoutPlaying) {
    PlayerFixture f;
    f.player.load("a.m4a", 7, 30);
    EXPECT_EQ(f.player.loadedURL(), std::filesystem::path("a.m4a"));
    EXPECT_EQ(f.player.conversationID(), 7);
    EXPECT_EQ(f.player.duration(), 100);
    EXPECT_EQ(f.player.currentTime(), 0);  // not the offset, until the first tick
    EXPECT_FALSE(f.player.isPlaying());
    EXPECT_FALSE(f.player.errorMessage());
    EXPECT_EQ(f.file()->playCalls, 0);
}

// The second load names another conversation and another offset, and both are ignored because the
// path is the same.
TEST(AudioPlayerTests, LoadingTheLoadedFileAgainChangesNothingAndKeepsPlaying) {
    PlayerFixture f;
    f.player.load("a.m4a", 7, 30);
    f.player.play(50);
    const double time = f.player.currentTime();
    f.player.load("a.m4a", 8, 5);
    EXPECT_EQ(f.files->opened().size(), 1u);
    EXPECT_EQ(f.player.conversationID(), 7);
    EXPECT_TRUE(f.player.isPlaying());
    EXPECT_TRUE(f.file()->playing);
    // 50 less the offset of 30 is position 20. Had the second load's offset of 5 been taken, it
    // would be 45.
    f.player.seek(50);  // the offset is still 30
    EXPECT_EQ(f.file()->position, 20);
    EXPECT_EQ(f.player.currentTime(), time);
}

// The target is turned into a file position and held between 0 and the length: 75.5 - 30 = 45.5 is
// kept, 10 - 30 = -20 becomes 0, and 500 - 30 = 470 becomes 100. The time reported is that
// position plus 30 again.
TEST(AudioPlayerTests, PlayFromClampsToTheFile) {
    struct Case {
        double from;
        double filePosition;
        double currentTime;
    };
    // The file of 100 s begins 30 s into the conversation.
    const Case cases[] = {
        {10, 0, 30},                          // before the file: its beginning
        {30, 0, 30},                          // exactly its beginning
        {75.5, 45.5, 75.5}, {130, 100, 130},  // its end
        {500, 100, 130},                      // after its end: the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        PlayerFixture f;
        f.player.load("a.m4a", 1, 30);
        f.player.play(c.from);
        EXPECT_EQ(f.file()->position, c.filePosition);
        EXPECT_EQ(f.player.currentTime(), c.currentTime);
    }
}

TEST(AudioPlayerTests, PlayingPastTheEndStopsAtTheFirstTick) {
    PlayerFixture f;
    f.player.load("a.m4a", 1, 0);
    f.player.play(500);
    // The file player refuses to play at its end; the tick run by play() notices it at once.
    EXPECT_FALSE(f.player.isPlaying());
    EXPECT_FALSE(f.player.ticking());
    EXPECT_EQ(f.player.currentTime(), 100);
}

// With 40 s of sound and an offset of 10, the end lies at 50 in conversation time and the
// beginning at 10.
TEST(AudioPlayerTests, PlayAtTheEndStartsFromTheBeginning) {
    PlayerFixture f;
    f.player.load("b.m4a", 1, 10);
    f.player.play(500);
    ASSERT_FALSE(f.player.isPlaying());
    ASSERT_EQ(f.player.currentTime(), 50);
    f.player.toggle();  // the ▶ button
    EXPECT_TRUE(f.player.isPlaying());
    EXPECT_EQ(f.file()->position, 0);
    EXPECT_EQ(f.player.currentTime(), 10);
    // Short of the end, ▶ resumes where the play head stands.
    f.player.pause();
    // 30 is position 20, well before the end at 40, so the next toggle must not rewind.
    f.player.seek(30);
    f.player.toggle();
    EXPECT_EQ(f.file()->position, 20);
}

// Playing from 45 means position 35. Two seconds on it is 37, reported as 47; a further 100 s stop
// at the file's length of 40, reported as 50.
TEST(AudioPlayerTests, TickFollowsThePlayHeadAndEndsWithTheFile) {
    PlayerFixture f;
    f.player.load("b.m4a", 1, 10);
    f.player.play(45);
    EXPECT_TRUE(f.player.ticking());
    f.file()->advance(2);
    // The wait must outlast at least one tick. Further ticks do no harm, since the fake stands
    // still between calls to advance.
    waitMilliseconds(250);
    EXPECT_DOUBLE_EQ(f.player.currentTime(), 47);
    EXPECT_TRUE(f.player.isPlaying());
    f.file()->advance(100);  // runs off the end
    waitMilliseconds(250);
    EXPECT_FALSE(f.player.isPlaying());
    EXPECT_FALSE(f.player.ticking());
    EXPECT_EQ(f.player.currentTime(), 50);
}

// A skip is clamped like a direct jump: 35 - 10 = 25 becomes 30, and 125 + 10 = 135 becomes 130.
// It starts from a paused seek and must not set the player going.
TEST(AudioPlayerTests, SkipStaysWithinTheFile) {
    struct Case {
        double start;
        double by;
        double currentTime;
    };
    // File of 100 s with offset 30: conversation times 30…130.
    const Case cases[] = {
        {35, -10, 30},  // within the first ten seconds: the beginning
        {80, -10, 70},
        {80, 10, 90},
        {125, 10, 130},  // near the end: the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        SCOPED_TRACE(c.by);
        PlayerFixture f;
        f.player.load("a.m4a", 1, 30);
        f.player.seek(c.start);
        f.player.skip(c.by);
        EXPECT_EQ(f.player.currentTime(), c.currentTime);
        EXPECT_FALSE(f.player.isPlaying());
    }
}

TEST(AudioPlayerTests, SeekWhilePausedMovesAtOnceWithoutPlaying) {
    PlayerFixture f;
    f.player.load("a.m4a", 1, 0);
    QSignalSpy moved(&f.player, &AudioPlayer::currentTimeChanged);
    f.player.seek(42);
    EXPECT_EQ(f.player.currentTime(), 42);
    // One seek gives exactly one signal, at once, with no tick running.
    EXPECT_EQ(moved.count(), 1);
    EXPECT_FALSE(f.player.isPlaying());
    EXPECT_EQ(f.file()->playCalls, 0);
}

// No fake file exists here, so only the player's own values can be checked.
TEST(AudioPlayerTests, OperationsWithoutAFileDoNothing) {
    PlayerFixture f;
    f.player.play(10);
    f.player.toggle();
    f.player.seek(5);
    f.player.skip(10);
    EXPECT_FALSE(f.player.isPlaying());
    EXPECT_FALSE(f.player.ticking());
    EXPECT_EQ(f.player.currentTime(), 0);
    f.player.pause();
    EXPECT_FALSE(f.player.isPlaying());
}

TEST(AudioPlayerTests, ToggleAndPauseKeepThePlayHead) {
    PlayerFixture f;
    f.player.load("a.m4a", 1, 0);
    f.player.toggle();
    EXPECT_TRUE(f.player.isPlaying());
    EXPECT_TRUE(f.player.ticking());
    // The fake is now 3 s ahead of the last tick. The pause leaves the reported time at 0, and the
    // tick run on resuming brings it to 3.
    f.file()->advance(3);
    f.player.toggle();
    EXPECT_FALSE(f.player.isPlaying());
    EXPECT_FALSE(f.player.ticking());
    // No tick on pause: the value of the last tick stays.
    EXPECT_EQ(f.player.currentTime(), 0);
    f.player.toggle();
    EXPECT_EQ(f.file()->position, 3);  // resumed where it stood
    EXPECT_EQ(f.player.currentTime(), 3);
}

// The rate is kept by the player and handed to a file when it is opened, so it outlives a change
// of file.
TEST(AudioPlayerTests, RateSetBeforeLoadingAppliesToTheNextFile) {
    PlayerFixture f;
    f.player.setRate(1.5f);
    f.player.load("a.m4a", 1, 0);
    EXPECT_EQ(f.file()->rate, 1.5f);
    f.player.play();
    // Two seconds at rate 1.5 move the file by 3.
    f.file()->advance(2);
    // Seeking to where the file already stands refreshes the reported time without waiting for a
    // tick. With an offset of 0 the position can be passed as it is.
    f.player.seek(f.file()->position);
    EXPECT_EQ(f.player.currentTime(), 3);
}

TEST(AudioPlayerTests, RateIsAppliedOnEverySetButAnnouncedOnlyOnChange) {
    PlayerFixture f;
    f.player.load("a.m4a", 1, 0);
    QSignalSpy changed(&f.player, &AudioPlayer::rateChanged);
    f.player.setRate(1.0f);
    f.player.setRate(2.0f);
    f.player.setRate(2.0f);
    EXPECT_EQ(changed.count(), 1);
    // The first 1.0 comes from the load, the other three from the calls to setRate. Only the step
    // from 1.0 to 2.0 was a change, hence the single signal.
    EXPECT_EQ(f.file()->rates, (std::vector<float>{1.0f, 1.0f, 2.0f, 2.0f}));
    f.player.load("b.m4a", 2, 0);
    EXPECT_EQ(f.file()->rate, 2.0f);
}

// A failed load clears the path and the conversation but not the length or the time, so those two
// alone do not tell that something is loaded. The next load that succeeds clears the error.
TEST(AudioPlayerTests, FailedLoadKeepsTheEarlierLengthAndPosition) {
    PlayerFixture f;
    f.player.load("a.m4a", 1, 0);
    f.player.play(12);
    // Taken before the failing load, so that the file it stops can still be looked at afterwards.
    auto earlier = f.file();
    f.player.load("broken.m4a", 2, 0);
    EXPECT_FALSE(f.player.loadedURL());
    EXPECT_FALSE(f.player.conversationID());
    EXPECT_EQ(f.player.errorMessage(), "音声を開けません: 形式が分かりません");
    EXPECT_EQ(f.player.duration(), 100);
    EXPECT_EQ(f.player.currentTime(), 12);
    EXPECT_FALSE(f.player.isPlaying());
    EXPECT_FALSE(earlier->playing);  // the earlier file was stopped first
    f.player.play(3);                // nothing loaded: nothing plays
    EXPECT_FALSE(f.player.isPlaying());
    f.player.load("b.m4a", 3, 0);
    EXPECT_FALSE(f.player.errorMessage());
}

TEST(AudioPlayerTests, UnloadForgetsTheFileButKeepsTheError) {
    PlayerFixture f;
    f.player.load("broken.m4a", 2, 0);
    f.player.load("a.m4a", 1, 0);
    // This name was never added to the fakes, so opening it fails. The load before it had cleared
    // the first error, which makes this one the error that unload must keep.
    f.player.load("missing.m4a", 3, 0);
    ASSERT_TRUE(f.player.errorMessage());
    f.player.unload();
    EXPECT_TRUE(f.player.errorMessage());
    f.player.load("a.m4a", 1, 0);
    f.player.play(10);
    f.player.unload();
    EXPECT_FALSE(f.player.loadedURL());
    EXPECT_FALSE(f.player.conversationID());
    // Unlike a failed load, unload sets the length and the time back to 0.
    EXPECT_EQ(f.player.duration(), 0);
    EXPECT_EQ(f.player.currentTime(), 0);
    EXPECT_FALSE(f.player.isPlaying());
    EXPECT_FALSE(f.player.ticking());
}

// The value is compared as it stands: neither "true" nor a 1 after a space mutes, and an unset
// variable leaves the volume at 1.
TEST(AudioPlayerTests, MutedOnlyByExactlyOne) {
    struct Case {
        const char* value;
        float volume;
    };
    const Case cases[] = {{"1", 0}, {nullptr, 1}, {"0", 1}, {"true", 1}, {" 1", 1}, {"", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Set before the fixture is built, so the variable is in place both when the player is
        // made and when it loads.
        ScopedEnv mute("QUILLMERE_MUTE", c.value);
        PlayerFixture f;
        f.player.load("a.m4a", 1, 0);
        EXPECT_EQ(f.file()->volume, c.volume);
    }
}

TEST(AudioPlayerTests, SoundOutputThatCannotStartIsReported) {
    PlayerFixture f;
    f.player.load("a.m4a", 1, 0);
    // Set after loading, because the state belongs to the opened file. The load itself succeeds
    // and only starting the sound fails, which is why the path stays loaded.
    f.file()->playFailure = "サウンドサーバーに接続できません";
    f.player.play(5);
    EXPECT_FALSE(f.player.isPlaying());
    EXPECT_FALSE(f.player.ticking());
    EXPECT_EQ(f.player.errorMessage(), "音声を再生できません: サウンドサーバーに接続できません");
    EXPECT_EQ(f.player.loadedURL(), std::filesystem::path("a.m4a"));
}

// Pausing a player that is not playing, or loading the same path twice, leaves the value as it
// was, so listeners hear nothing of the repeat.
TEST(AudioPlayerTests, EqualValuesAreNotAnnounced) {
    PlayerFixture f;
    QSignalSpy playing(&f.player, &AudioPlayer::isPlayingChanged);
    QSignalSpy url(&f.player, &AudioPlayer::loadedURLChanged);
    f.player.pause();
    f.player.pause();
    EXPECT_EQ(playing.count(), 0);
    f.player.load("a.m4a", 1, 0);
    f.player.load("a.m4a", 1, 0);
    EXPECT_EQ(url.count(), 1);
}

}  // namespace
}  // namespace quillmere
