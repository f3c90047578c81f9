/*
 * Checks what a ConversationBrowser does when asked to open, play, jump, copy, make minutes,
 * rename or delete, mostly by comparing its notice, player state, selection and signals
 * afterwards. Most tests build a fresh ActionHarness, which puts two conversations in a library
 * and gives the fake service and the fake file players matching audio, then call the browser
 * directly. Fetches and minutes jobs stay open in the fake service until a test calls their `done`
 * callback, so a test decides what happens in between. Progress reports go through the event loop
 * and show up once BrowserHarness::deliver has run.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QString>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereUITests/Browser/BrowserHarness.hpp"
#include "Support/BrowserFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/TestThreads.hpp"

namespace quillmere {
namespace {

using testing::addFixtureConversation;
using testing::BrowserHarness;
using testing::FixtureConversation;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

/// A harness with two conversations whose audio the fake service reports as local files that
/// the fake file players can open (60 s each; the second file starts 10 s into its
/// conversation).
struct ActionHarness : BrowserHarness {
    // Library ids, filled in by the constructor. They serve as keys into the service's statuses
    // and as arguments to the browser's actions.
    std::int64_t first = 0, second = 0;
    ActionHarness() {
        first = addFixtureConversation(library.store(), {.startedAt = now, .title = "一つ目"});
        // Starts 60 s before the first, and the list shows newer conversations first, so `first`
        // is at index 0 of conversations() and `second` at index 1.
        second = addFixtureConversation(library.store(),
                                        {.startedAt = now.adding(-60), .title = "二つ目"});
        files->add("/fixtures/first.m4a", 60);
        files->add("/fixtures/second.m4a", 60);
        // The last argument is where the file begins within the conversation. With 0, file time
        // and conversation time are the same; with 10, conversation time 25 is file time 15.
        service->statuses[first] = AudioStatus::local("/fixtures/first.m4a", 0);
        service->statuses[second] = AudioStatus::local("/fixtures/second.m4a", 10);
        // The base harness built the browser before these conversations were added, so the list
        // has to be loaded again. Loads run inline here, so the list is complete when the
        // constructor returns.
        browser->reload();
    }
    AudioPlayer& player() { return browser->player(); }
};

// The conversation is already on show, so the time is used immediately instead of being kept as a
// pending seek. The player reports conversation time, 25, while the file beneath it stands at 25 -
// 10 = 15.
TEST(BrowserActionsTests, OpeningTheSelectedConversationWithATimePlaysAtOnce) {
    ActionHarness h;
    h.browser->setSelection(h.second);
    h.browser->open(h.second, 25);
    EXPECT_EQ(h.player().conversationID(), h.second);
    EXPECT_TRUE(h.player().isPlaying());
    EXPECT_DOUBLE_EQ(h.player().currentTime(), 25);
    ASSERT_TRUE(h.files->last());
    EXPECT_DOUBLE_EQ(h.files->last()->position, 15);  // file time
    EXPECT_FALSE(h.browser->pendingSeek().has_value());
}

// When the selection has to change first, the time is kept with the id of its conversation and no
// file is loaded yet.
TEST(BrowserActionsTests, OpeningAnotherConversationWithATimeLeavesAPendingSeek) {
    ActionHarness h;
    h.browser->setSelection(h.first);
    h.browser->open(h.second, 25);
    EXPECT_EQ(h.browser->selection(), h.second);
    EXPECT_EQ(h.browser->pendingSeek(), (ConversationBrowser::PendingSeek{h.second, 25}));
    EXPECT_FALSE(h.player().loadedURL().has_value());
}

TEST(BrowserActionsTests, OpeningWithoutAUsableTimeOnlySelects) {
    // A missing time, NaN and infinity must all behave alike, and each gets its own harness so
    // that no selection or player state carries over.
    for (std::optional<double> time :
         {std::optional<double>(), std::optional<double>(nan), std::optional<double>(infinity)}) {
        SCOPED_TRACE(time ? std::to_string(*time) : "none");
        ActionHarness h;
        h.browser->setSelection(h.first);
        // The spies are attached after the first selection, so that change is not counted. Opening
        // `first` again changes nothing and opening `second` changes the selection once, hence a
        // count of 1.
        QSignalSpy selection(h.browser.get(), &ConversationBrowser::selectionChanged);
        QSignalSpy seek(h.browser.get(), &ConversationBrowser::pendingSeekChanged);
        h.browser->open(h.first, time);
        h.browser->open(h.second, time);
        EXPECT_EQ(h.browser->selection(), h.second);
        EXPECT_EQ(selection.count(), 1);
        EXPECT_EQ(seek.count(), 0);
        EXPECT_FALSE(h.player().loadedURL().has_value());
    }
}

// Pausing at 30 and then playing at NaN resumes at 30: the unusable time is ignored, but the
// request to play still counts.
TEST(BrowserActionsTests, PlayingFromATimeThatIsNotFinitePlaysFromThePresentPosition) {
    ActionHarness h;
    h.browser->playAt(h.first, 30);
    h.browser->player().pause();
    h.browser->playAt(h.first, nan);
    EXPECT_TRUE(h.player().isPlaying());
    EXPECT_DOUBLE_EQ(h.player().currentTime(), 30);
}

TEST(BrowserActionsTests, TheFixtureLibraryPlaysItsStoredAudio) {
    BrowserHarness h;
    auto ids = testing::seedBrowserLibrary(h.library.store(), h.now);
    auto status = h.browser->audioStatus(quillmere::testing::item(ids, 0));
    ASSERT_EQ(status.kind, AudioStatus::Kind::local);
    EXPECT_TRUE(std::filesystem::exists(status.path));
    // The stored file exists on disk, but the fake players open just the paths they were told
    // about, so it is registered with a length of 20 s, which leaves room for the start at 12.
    h.files->add(status.path, 20);
    h.browser->playAt(quillmere::testing::item(ids, 0), 12);
    EXPECT_EQ(h.browser->player().conversationID(), quillmere::testing::item(ids, 0));
    EXPECT_DOUBLE_EQ(h.browser->player().currentTime(), 12);

    // The second seeded conversation has no playable audio, so playing it puts the status's own
    // reason into the notice, and that reason must not be empty.
    h.browser->playAt(quillmere::testing::item(ids, 1), 0);
    EXPECT_FALSE(h.browser->audioStatus(quillmere::testing::item(ids, 1)).playable());
    EXPECT_EQ(h.browser->notice(), h.browser->audioStatus(quillmere::testing::item(ids, 1)).reason);
    EXPECT_FALSE(h.browser->notice()->empty());
}

TEST(BrowserActionsTests, PlayingUnavailableAudioShowsTheServiceTextUnchanged) {
    ActionHarness h;
    h.service->statuses[h.first] = AudioStatus::unavailable("音声は設定に従って破棄済みです");
    h.browser->playAt(h.first, 3);
    EXPECT_EQ(h.browser->notice(), "音声は設定に従って破棄済みです");
    EXPECT_FALSE(h.player().loadedURL().has_value());
}

TEST(BrowserActionsTests, WithoutAServiceThereIsNoAudioAndNoEditing) {
    ActionHarness h;
    h.service.reset();  // the browser held it only weakly
    // With the service gone the browser answers with a status of its own, and playing shows that
    // same text as the notice.
    EXPECT_EQ(h.browser->audioStatus(h.first), AudioStatus::unavailable("音声がありません"));
    EXPECT_FALSE(h.browser->canEdit());
    h.browser->playAt(h.first, 3);
    EXPECT_EQ(h.browser->notice(), "音声がありません");
}

// A single fetch may be open across all conversations, and requests made meanwhile are dropped,
// not queued. Success or failure ends the fetch and lets the next request through.
TEST(BrowserActionsTests, RemoteAudioIsFetchedOnceAtATime) {
    ActionHarness h;
    h.service->statuses[h.first] = AudioStatus::remote();
    h.service->statuses[h.second] = AudioStatus::remote();
    h.browser->playAt(h.first, 12);
    h.browser->playAt(h.second, 5);  // dropped, even for another conversation
    h.browser->playAt(h.first, 30);  // dropped too
    ASSERT_EQ(h.service->fetches.size(), 1u);
    EXPECT_EQ(h.service->fetches[0].conversationID, h.first);
    EXPECT_EQ(h.browser->fetchingAudio(), h.first);

    // The prepared file starts 2 s into the conversation, so the requested time 12 lies at file
    // time 10. The path is one the fake players already know, which lets the load succeed.
    h.service->fetches[0].done(ServiceResult<PreparedAudio>::success({"/fixtures/second.m4a", 2}));
    EXPECT_FALSE(h.browser->fetchingAudio().has_value());
    EXPECT_EQ(h.player().conversationID(), h.first);
    EXPECT_TRUE(h.player().isPlaying());
    EXPECT_DOUBLE_EQ(h.player().currentTime(), 12);  // the first request's time

    h.browser->playAt(h.second, 5);
    ASSERT_EQ(h.service->fetches.size(), 2u);
    h.service->fetches[1].done(ServiceResult<PreparedAudio>::failure("ライブラリに届きません"));
    EXPECT_EQ(h.browser->notice(), "音声を取り寄せられません: ライブラリに届きません");
    EXPECT_FALSE(h.browser->fetchingAudio().has_value());
    // A third fetch shows that the failure released the slot; otherwise this request would be
    // dropped like those above.
    h.browser->playAt(h.second, 5);
    EXPECT_EQ(h.service->fetches.size(), 3u);
}

// Two jumps to the same place must both signal, because the view has to scroll again even if the
// target is equal. Unavailable audio leaves the jump without a notice, unlike playAt, which
// reports the reason.
TEST(BrowserActionsTests, JumpingScrollsEachTimeAndPlaysOnlyPlayableAudio) {
    ActionHarness h;
    h.service->statuses[h.first] = AudioStatus::unavailable("音声がありません");
    QSignalSpy jumps(h.browser.get(), &ConversationBrowser::jumpRequestChanged);
    h.browser->jump(h.first, 40);
    h.browser->jump(h.first, 40);
    EXPECT_EQ(jumps.count(), 2);
    ASSERT_TRUE(h.browser->jumpRequest().has_value());
    EXPECT_EQ(h.browser->jumpRequest()->conversationID, h.first);
    EXPECT_DOUBLE_EQ(h.browser->jumpRequest()->time, 40);
    EXPECT_FALSE(h.browser->notice().has_value());
    EXPECT_FALSE(h.player().loadedURL().has_value());

    h.browser->jump(h.second, 40);
    EXPECT_EQ(h.player().conversationID(), h.second);
    EXPECT_DOUBLE_EQ(h.player().currentTime(), 40);
}

TEST(BrowserActionsTests, JumpingToATimeThatIsNotFiniteDoesNothing) {
    ActionHarness h;
    QSignalSpy jumps(h.browser.get(), &ConversationBrowser::jumpRequestChanged);
    h.browser->jump(h.second, nan);
    h.browser->jump(h.second, -infinity);
    EXPECT_EQ(jumps.count(), 0);
    EXPECT_FALSE(h.player().loadedURL().has_value());
}

TEST(BrowserActionsTests, CopyingCountsUserPerceivedCharacters) {
    ActionHarness h;
    const std::string family = "👨‍👩‍👧";  // five code points, one character
    // The family stands in both the title and the spoken line, so the copied text holds it at
    // least twice.
    auto id = addFixtureConversation(
        h.library.store(),
        {.title = "家族の予定 " + family, .lines = {{0, 3, "週末の予定" + family + "です"}}});
    h.browser->copyForAI(id);
    ASSERT_EQ(h.clipboard.size(), 1u);
    const auto& text = h.clipboard[0];
    EXPECT_NE(text.find("週末の予定"), std::string::npos);
    std::size_t families = 0;
    // Moving on by one byte is enough to leave the match just found, since the search runs over
    // UTF-8 bytes.
    for (auto at = text.find(family); at != std::string::npos; at = text.find(family, at + 1))
        ++families;
    ASSERT_GE(families, 2u);
    // Converted to UCS-4 because QString::size counts UTF-16 units, in which each of these emoji
    // would take two.
    const auto codePoints = QString::fromStdString(text).toUcs4().size();
    // Each family is five code points but one character, so four are taken off per occurrence: two
    // families take off 8. This holds as long as every other character in the text is a single
    // code point.
    const auto characters = static_cast<std::size_t>(codePoints) - 4 * families;
    EXPECT_EQ(h.browser->notice(), "AI 用の Markdown をコピーしました（" +
                                       std::to_string(characters) +
                                       "字）。貼り付けた先の AI には、この会話が渡ります");
}

TEST(BrowserActionsTests, CopyingAMissingConversationTouchesNothing) {
    ActionHarness h;
    h.browser->copyForAI(9999);
    EXPECT_TRUE(h.clipboard.empty());
    EXPECT_FALSE(h.browser->notice().has_value());
}

TEST(BrowserActionsTests, CopyingUsesTheApplicationClipboardByDefault) {
    testing::TestLibrary library;
    auto id = addFixtureConversation(library.store(), {.title = "クリップボードの確認"});
    // Built without an environment, so the copy goes to the real application clipboard instead of
    // the harness's list. That clipboard requires a running QGuiApplication.
    ConversationBrowser browser(library.shared());
    browser.copyForAI(id);
    auto expected = library.store().markdown(id, std::nullopt, true);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), *expected);
}

// A second request for the same conversation starts no job, yet its completion callback still runs
// at once so that its caller is not left waiting. The first callback runs when the job itself is
// done.
TEST(BrowserActionsTests, MinutesRunOneJobPerConversationAndRaiseTheRevisionOnce) {
    ActionHarness h;
    bool firstDone = false, secondDone = false;
    h.browser->makeMinutes(h.first, [&] { firstDone = true; });
    h.browser->makeMinutes(h.first, [&] { secondDone = true; });
    EXPECT_TRUE(secondDone);  // dropped at once
    ASSERT_EQ(h.service->minutesJobs.size(), 1u);
    h.browser->makeMinutes(h.second);  // another conversation runs beside it
    EXPECT_EQ(h.service->minutesJobs.size(), 2u);
    EXPECT_EQ(h.browser->minutesInProgress(), (std::set<std::int64_t>{h.first, h.second}));

    auto progress = h.service->minutesJobs[0].progress;
    // Reports from another thread, as a real job might. The join makes sure the report has been
    // queued before deliver pumps the event loop.
    std::thread(quillmere::testing::failuresReported([&] { progress(0.25); })).join();
    BrowserHarness::deliver();
    EXPECT_EQ(h.browser->minutesProgress(), (std::map<std::int64_t, double>{{h.first, 0.25}}));

    // Taken before the job finishes, so the comparison and the spy cover just what its completion
    // does.
    const int revision = h.browser->detailRevision();
    QSignalSpy revisions(h.browser.get(), &ConversationBrowser::detailRevisionChanged);
    h.service->minutesJobs[0].done(ServiceResult<std::string>::success("# 議事録"));
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(h.browser->detailRevision(), revision + 1);
    EXPECT_EQ(revisions.count(), 1);
    EXPECT_EQ(h.browser->minutesInProgress(), (std::set<std::int64_t>{h.second}));
    EXPECT_TRUE(h.browser->minutesProgress().empty());
}

// Both jobs belong to the same conversation, so a report matched by conversation id alone would
// show the old 0.9 in the new job. The order matters: report, finish, start again, and only then
// deliver.
TEST(BrowserActionsTests, ALateProgressReportNeverShowsInTheNextJob) {
    ActionHarness h;
    h.browser->makeMinutes(h.first);
    auto progress = quillmere::testing::item(h.service->minutesJobs, 0).progress;
    progress(0.9);  // queued for the main thread, not delivered yet
    quillmere::testing::item(h.service->minutesJobs, 0)
        .done(ServiceResult<std::string>::success("議事録"));
    h.browser->makeMinutes(h.first);
    BrowserHarness::deliver();
    EXPECT_TRUE(h.browser->minutesProgress().empty());
    quillmere::testing::item(h.service->minutesJobs, 1).progress(0.1);
    BrowserHarness::deliver();
    EXPECT_EQ(h.browser->minutesProgress(), (std::map<std::int64_t, double>{{h.first, 0.1}}));
}

TEST(BrowserActionsTests, FailedMinutesShowTheNoticeAndEndTheJob) {
    ActionHarness h;
    h.browser->makeMinutes(h.first);
    quillmere::testing::item(h.service->minutesJobs, 0).progress(0.5);
    BrowserHarness::deliver();
    // Failed minutes leave the stored conversation as it was, so the revision must stay the same;
    // just the notice and the job's own state change.
    const int revision = h.browser->detailRevision();
    quillmere::testing::item(h.service->minutesJobs, 0)
        .done(ServiceResult<std::string>::failure("言語モデルが使えません"));
    EXPECT_EQ(h.browser->notice(), "議事録を作れませんでした: 言語モデルが使えません");
    EXPECT_EQ(h.browser->detailRevision(), revision);
    EXPECT_TRUE(h.browser->minutesInProgress().empty());
    EXPECT_TRUE(h.browser->minutesProgress().empty());
}

TEST(BrowserActionsTests, RefusedTitleAndKindChangesAreNotShownAsSaved) {
    struct Case {
        const char* name;
        std::function<bool(ConversationBrowser&, std::int64_t)> change;
        const char* notice;
    };
    const Case cases[] = {
        {"title", [](ConversationBrowser& b, std::int64_t id) { return b.setTitle(id, "新題"); },
         "題名を変えられませんでした: この端末では変えられません"},
        {"kind",
         [](ConversationBrowser& b, std::int64_t id) {
             return b.setKind(id, ConversationKind::meeting);
         },
         "種類を変えられませんでした: この端末では変えられません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ActionHarness h;
        h.service->refuseWith = "この端末では変えられません";
        // Added straight to the store, so the browser's list does not contain it yet. A reload
        // after the refused change would bring it in and make the list differ from the copy taken
        // below.
        addFixtureConversation(h.library.store(), {.startedAt = h.now.adding(60), .title = "外"});
        const auto list = h.browser->conversations();
        EXPECT_FALSE(c.change(*h.browser, h.first));
        EXPECT_EQ(h.browser->notice(), c.notice);
        EXPECT_EQ(h.browser->conversations(), list);  // not reloaded
        EXPECT_EQ(h.library.store().conversation(h.first)->title, "一つ目");
    }
}

TEST(BrowserActionsTests, SavedTitleAndKindReloadTheList) {
    ActionHarness h;
    EXPECT_TRUE(h.browser->setTitle(h.first, "新しい題名"));
    EXPECT_EQ(quillmere::testing::item(h.browser->conversations(), 0).title, "新しい題名");
    // No value removes the title altogether, which the list then shows as a missing title rather
    // than an empty one.
    EXPECT_TRUE(h.browser->setTitle(h.first, std::nullopt));
    EXPECT_FALSE(quillmere::testing::item(h.browser->conversations(), 0).title.has_value());
    EXPECT_TRUE(h.browser->setKind(h.first, ConversationKind::voicememo));
    EXPECT_EQ(quillmere::testing::item(h.browser->conversations(), 0).kind,
              ConversationKind::voicememo);
    EXPECT_FALSE(h.browser->notice().has_value());
}

// The player lets go of the file before the outcome of the deletion is known, and a refusal does
// not load it again. The selection and both list entries stay.
TEST(BrowserActionsTests, DeletingThePlayingConversationUnloadsItEvenWhenDeletionFails) {
    ActionHarness h;
    h.browser->setSelection(h.first);
    h.browser->playAt(h.first, 5);
    ASSERT_TRUE(h.player().isPlaying());
    h.service->refuseWith = "ゴミ箱に移せません";
    h.browser->delete_(h.first);
    EXPECT_FALSE(h.player().loadedURL().has_value());
    EXPECT_FALSE(h.player().isPlaying());
    EXPECT_EQ(h.browser->notice(), "削除できませんでした: ゴミ箱に移せません");
    EXPECT_EQ(h.browser->selection(), h.first);
    EXPECT_EQ(h.browser->conversations().size(), 2u);
}

TEST(BrowserActionsTests, DeletingKeepsAnotherSelectionAndClearsItsOwn) {
    ActionHarness h;
    h.browser->setSelection(h.first);
    h.browser->playAt(h.first, 5);
    h.browser->delete_(h.second);
    EXPECT_EQ(h.browser->selection(), h.first);
    EXPECT_EQ(h.player().conversationID(), h.first);  // another conversation's audio stays
    EXPECT_EQ(h.listTitles(), (std::vector<std::string>{"一つ目"}));
    h.browser->delete_(h.first);
    EXPECT_FALSE(h.browser->selection().has_value());
    EXPECT_TRUE(h.browser->conversations().empty());
}

}  // namespace
}  // namespace quillmere
