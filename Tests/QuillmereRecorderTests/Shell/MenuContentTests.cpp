/*
 * Checks the tray menu at two levels. The row tests feed hand-built RecorderMenuState values to
 * recorderMenuRows() and compare the rows as plain text, so no model or widget is involved. The
 * fixture tests run a RecorderModel on a harness, let MenuContent build its rows and QMenu from
 * it, choose rows by their text and then look at the model or at what the recording callbacks
 * collected. Both levels share the helpers that turn rows into strings. In the fixture tests the
 * harness has to be set up before make(), because make() builds the environment and creates the
 * model from it.
 */
#include <QAction>
#include <QKeySequence>
#include <QMenu>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereRecorder/Shell/MenuContent.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorder/Shell/ShortLabel.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "Support/Checked.hpp"
#include "Support/FakeTrayWatch.hpp"

namespace quillmere {
namespace {

/// One row as the user reads it: "[text]" an item to choose, "[x] text" / "[ ] text" a switch,
/// "---" a separator, plain text an inactive line.
std::string line(const MenuRow& row) {
    const std::string text = row.text.toStdString();
    // There is no default label, so a compiler that warns about unhandled enum values can point
    // here when a kind is added. The separator breaks out to the final return, which also gives a
    // value on the path after the switch.
    switch (row.kind) {
    case MenuRow::Kind::status:
        return text;
    case MenuRow::Kind::action:
        return "[" + text + "]";
    case MenuRow::Kind::check:
        return (row.checked ? "[x] " : "[ ] ") + text;
    case MenuRow::Kind::separator:
        break;
    }
    return "---";
}

// Keeps one string per row in menu order, so a plain vector comparison checks text, kind, check
// marks and order at once. Shortcuts and actions are not part of the string and need checks of
// their own.
std::vector<std::string> lines(const std::vector<MenuRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(line(row));
    return out;
}

// Matches a whole line, brackets and check mark included: "一時停止" is not found when the row reads
// "[一時停止]". Position is ignored, so order has to be tested by comparing full lists.
bool contains(const std::vector<std::string>& all, const std::string& wanted) {
    return std::find(all.begin(), all.end(), wanted) != all.end();
}

// 2026-12-12 03:00 UTC, the middle of the day in Europe and in Asia; ten minutes before is the
// same day in every zone the tests run in, two days before is another day in all of them.
const Date now{1'797'044'400};
// Ten minutes back is 02:50 UTC on the same date, and two days back is 03:00 UTC on 2026-12-10.
// The pair lets the tests ask for a label from today and one from another day.
const Date sentToday = now.adding(-600);
const Date earlier = now.adding(-2 * 86'400);

// Shared by the hand-built state and by the test that shapes the sender's status, so the name 書斎
// in the expected lines has one source.
Card libraryCard() {
    Card card;
    card.id = "library-1";
    card.name = "書斎";
    return card;
}

/// Recording, consent given, a reachable approved library with queued items and a mirror.
RecorderMenuState recordingState() {
    // The baseline the row tests start from. Each test changes only the fields it is about, so
    // altering a value here shifts the expected text of many cases below, such as the 12, 3, 5 and
    // 42 in the first test.
    RecorderMenuState state;
    state.state = RecorderModel::State::recording;
    state.consentGiven = true;
    state.launchAtLogin = true;
    state.now = now;
    Sender::Status status;
    status.library = libraryCard();
    status.libraryStatus = Box::PairingStatus::approved;
    status.reachable = true;
    // The files are counted within the pending items, not on top of them: 12 and 3 read as "送り待ち
    // 12件（うちファイル 3件）".
    status.pending = 12;
    status.pendingFiles = 3;
    status.outgoing.waiting = 5;
    status.lastSentAt = sentToday;
    Store::MirrorState mirror;
    // The same moment as lastSentAt, so the sent line and the mirror line end in the same label.
    // Cases that change one of the two times leave the other line as it was.
    mirror.receivedAt = sentToday;
    mirror.conversations = 42;
    status.mirror = mirror;
    // The status is copied into the state, so it has to be complete, mirror included, before this
    // line.
    state.status = status;
    return state;
}

// The row text without its check mark. Expectations put "[x] " or "[ ] " in front of it, while
// choose() takes it bare.
const std::string systemAudio = "相手の声も録る（オンライン会議など、このコンピュータから出る音）";

TEST(MenuContentRows, RecordingWithAPairedLibraryReadsTopToBottom) {
    // The full list is compared, so an extra, missing or moved row fails the test. Times go
    // through shortLabel() instead of being written out, which keeps the expectation independent
    // of the zone the test runs in.
    const std::vector<std::string> expected{
        "● 録音中",
        "[一時停止]",
        "---",
        "送り先: 書斎（許可済み）",
        "送り待ち 12件（うちファイル 3件）・Quillmere がまだ取り込んでいない 5件",
        "最後に送った時刻: " + shortLabel(sentToday, now),
        "[登録と送り先…]",
        "[ファイルを送る…]",
        "---",
        "書斎 の会話: 42件（最後に届いた " + shortLabel(sentToday, now) + "）",
        "[会話を開く…]",
        "[会話と AI 連携…]",
        "---",
        "[ ] " + systemAudio,
        "[x] ログイン時に起動",
        "[通知の設定…]",
        "---",
        "[Quillmere Recorder を開く…]",
        "[不具合を報告…]",
        "[機能をリクエスト…]",
        "[Quillmere Recorder を終了]",
    };
    const auto rows = recorderMenuRows(recordingState(), {});
    EXPECT_EQ(lines(rows), expected);
    // line() leaves the shortcut out, so the quit row's key is checked on the row itself.
    EXPECT_EQ(quillmere::testing::lastItem(rows).shortcut, "Ctrl+Q");
}

TEST(MenuContentRows, StartupErrorLeavesOnlyTheNoticeAndTheWindows) {
    // The state still has its library, queue and mirror. Their rows are therefore missing because
    // of the startup error and not because there was nothing to show.
    RecorderMenuState state = recordingState();
    state.startupError = "データベースを開けません: ディスクがいっぱいです";
    state.notice = "ログイン時の起動を変えられません: 失敗";
    // Brings in the update item, which shows that it stays available after a failed start together
    // with the window, report and quit items.
    state.updaterAvailable = true;
    const std::vector<std::string> expected{
        "データベースを開けません: ディスクがいっぱいです",
        "ログイン時の起動を変えられません: 失敗",
        "---",
        "[Quillmere Recorder を開く…]",
        "[不具合を報告…]",
        "[機能をリクエスト…]",
        "[アップデートを確認…]",
        "[Quillmere Recorder を終了]",
    };
    EXPECT_EQ(lines(recorderMenuRows(state, {})), expected);
}

TEST(MenuContentRows, NoStatusYetLeavesTheSendSectionItsTwoItems) {
    RecorderMenuState state = recordingState();
    // An empty status is different from a status without a library: here the destination, queue
    // and last-sent lines disappear altogether, and the mirror line says that nothing has arrived.
    state.status.reset();
    const auto all = lines(recorderMenuRows(state, {}));
    // Rows 0 to 2 are the state, the pause item and a separator. The range from 3 up to but not
    // including 9 takes the next six rows, so it relies on the menu having at least nine.
    const std::vector<std::string> middle(all.begin() + 3, all.begin() + 9);
    const std::vector<std::string> expected{
        "[登録と送り先…]",          "[ファイルを送る…]", "---",
        "会話はまだ届いていません", "[会話を開く…]",     "[会話と AI 連携…]"};
    EXPECT_EQ(middle, expected);
}

TEST(MenuContentRows, EachStateShowsAndHidesItsLines) {
    // U+26A0 is the warning sign, and U+FE0E after it asks for the text form instead of the emoji.
    // Both code points belong to the expected string, so a row without the selector would not
    // match.
    const std::string warning = "\u26A0\uFE0E ";
    // change edits a fresh recordingState(). Lines in present must then appear and lines in absent
    // must not, both as whole lines. The absent list usually names the line that the new one
    // replaces, which catches a menu showing both.
    struct Case {
        const char* name;
        std::function<void(RecorderMenuState&)> change;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    using State = RecorderModel::State;
    const Case cases[] = {
        {"paused",
         [](auto& s) { s.state = State::paused; },
         {"一時停止中", "[録音を再開]"},
         {"● 録音中", "[一時停止]"}},
        {"stopped",
         [](auto& s) { s.state = State::stopped; },
         {"録音していません", "[録音を始める]"},
         {"まだ録音していません"}},
        {"no consent while recording",
         [](auto& s) { s.consentGiven = false; },
         {"● 録音中", "[はじめに（録音の前に読んでください）…]"},
         {"[一時停止]"}},
        {"no consent, stopped",
         [](auto& s) {
             // With consent missing, the welcome item takes the place of the start item, and the
             // heading changes from "録音していません" to "まだ録音していません". Both fields are needed, since the
             // previous case shows that a recording state keeps its own heading.
             s.consentGiven = false;
             s.state = State::stopped;
         },
         {"まだ録音していません", "[はじめに（録音の前に読んでください）…]"},
         {"録音していません", "[録音を始める]"}},
        {"microphone refused and silent",
         [](auto& s) { s.micDenied = s.micSilent = true; },
         {warning + "マイクを使えません（サウンドサーバーにつながらないか、入力装置がありません）",
          "[マイクの設定を開く…]"},
         {warning +
          "マイクの音が入っていません（消音か、別のマイクが選ばれているかもしれません）"}},
        {"microphone silent",
         [](auto& s) { s.micSilent = true; },
         {warning + "マイクの音が入っていません（消音か、別のマイクが選ばれているかもしれません）",
          "[マイクの設定を開く…]"},
         {warning +
          "マイクを使えません（サウンドサーバーにつながらないか、入力装置がありません）"}},
        {"microphone fine", [](auto&) {}, {}, {"[マイクの設定を開く…]"}},
        {"no sound server, and no mixer to open",
         [](auto& s) {
             // A known problem gives a more specific warning than micDenied alone. With no
             // settings program to open, the item that would open it gives way to an inactive line
             // saying which package to install.
             s.micDenied = true;
             s.micProblem = MicProblem::noSoundServer;
             s.canOpenMicrophoneSettings = false;
         },
         {warning + "マイクを使えません: サウンドサーバーにつながりません（PipeWire か PulseAudio "
                    "が動いているか確かめるか、ログインし直してください）",
          "音の設定を開くプログラムが入っていません。pavucontrol "
          "を入れると、ここから開けます（sudo "
          "apt install pavucontrol）"},
         {"[マイクの設定を開く…]"}},
        {"capture error",
         [](auto& s) { s.recordError = "録音を始められません: 音の入口がありません"; },
         {warning + "録音を始められません: 音の入口がありません"},
         {}},
        {"status without a library",
         [](auto& s) { s.status->library.reset(); },
         {"送り先がまだありません",
          "Quillmere の会話: 42件（最後に届いた " + shortLabel(sentToday, now) + "）"},
         {"送り先: 書斎（許可済み）"}},
        {"unreachable while approved",
         [](auto& s) { s.status->reachable = false; },
         {"送り先: 書斎（つながりません）"},
         {"送り先: 書斎（許可済み）"}},
        {"unreachable while requested",
         [](auto& s) {
             // Being unreachable outranks the pairing status: the row reads つながりません although the
             // status is requested. The later "requested" case has a reachable library and reads
             // 許可待ち.
             s.status->reachable = false;
             s.status->libraryStatus = Box::PairingStatus::requested;
         },
         {"送り先: 書斎（つながりません）"},
         {"送り先: 書斎（許可待ち）"}},
        {"busy",
         [](auto& s) {
             // Busy in turn outranks unreachable, so both flags are set to prove the order. The
             // send error stays a warning line of its own beside the destination row.
             s.status->reachable = false;
             s.status->busy = true;
             s.status->sendError = Sender::busyText("http://study:8124");
         },
         {"送り先: 書斎（混み合っています）", warning + Sender::busyText("http://study:8124")},
         {"送り先: 書斎（つながりません）", "送り先: 書斎（許可済み）"}},
        {"requested",
         [](auto& s) { s.status->libraryStatus = Box::PairingStatus::requested; },
         {"送り先: 書斎（許可待ち）"},
         {}},
        {"not registered",
         [](auto& s) { s.status->libraryStatus = Box::PairingStatus::none; },
         {"送り先: 書斎（未登録）"},
         {}},
        {"empty queue",
         [](auto& s) {
             // At zero files the bracketed file count is dropped, but both totals are still
             // written as 0件 and the row itself stays.
             s.status->pending = 0;
             s.status->pendingFiles = 0;
             s.status->outgoing.waiting = 0;
         },
         {"送り待ち 0件・Quillmere がまだ取り込んでいない 0件"},
         {}},
        {"large counts are not grouped",
         [](auto& s) {
             // Numbers above 999 show whether digit grouping slips in: 12345 must not turn into
             // 12,345. One file is enough to bring the bracket back.
             s.status->pending = 12345;
             s.status->pendingFiles = 1;
             s.status->outgoing.waiting = 1000;
             s.status->mirror->conversations = 2048;
         },
         {"送り待ち 12345件（うちファイル 1件）・Quillmere がまだ取り込んでいない 1000件",
          "書斎 の会話: 2048件（最後に届いた " + shortLabel(sentToday, now) + "）"},
         {}},
        {"never sent",
         [](auto& s) { s.status->lastSentAt.reset(); },
         {"最後に送った時刻: まだ"},
         {}},
        {"sent on an earlier day",
         [](auto& s) { s.status->lastSentAt = earlier; },
         {"最後に送った時刻: " + shortLabel(earlier, now)},
         {"最後に送った時刻: " + shortLabel(sentToday, now)}},
        {"send error",
         [](auto& s) { s.status->sendError = "Quillmere の受け口につながりません（study）。"; },
         {warning + "Quillmere の受け口につながりません（study）。"},
         {}},
        {"mirror never received",
         [](auto& s) { s.status->mirror->receivedAt.reset(); },
         {"会話はまだ届いていません"},
         {"書斎 の会話: 42件（最後に届いた " + shortLabel(sentToday, now) + "）"}},
        {"no mirror", [](auto& s) { s.status->mirror.reset(); }, {"会話はまだ届いていません"}, {}},
        {"mirror received on an earlier day",
         [](auto& s) { s.status->mirror->receivedAt = earlier; },
         {"書斎 の会話: 42件（最後に届いた " + shortLabel(earlier, now) + "）"},
         {}},
        {"system audio on",
         [](auto& s) { s.includeSystemAudio = true; },
         {"[x] " + systemAudio, "[相手の音が入らないとき: サウンドの設定を開く…]"},
         {"[ ] " + systemAudio}},
        {"system audio off with an error",
         [](auto& s) { s.systemAudioError = "このコンピュータの音を取れません: 失敗"; },
         {"[ ] " + systemAudio, warning + "このコンピュータの音を取れません: 失敗"},
         {"[相手の音が入らないとき: サウンドの設定を開く…]"}},
        {"login item off", [](auto& s) { s.launchAtLogin = false; }, {"[ ] ログイン時に起動"}, {}},
        {"notice",
         [](auto& s) { s.notice = "3件を送り待ちに入れました"; },
         {"3件を送り待ちに入れました"},
         {}},
        {"update offered",
         [](auto& s) {
             // Both fields are set because an offer replaces the plain check item even while the
             // updater is available.
             s.updaterAvailable = true;
             s.updateAvailable = "1.4.0";
         },
         {"[新しい版 1.4.0 があります…]"},
         {"[アップデートを確認…]"}},
        {"updater without an offer",
         [](auto& s) { s.updaterAvailable = true; },
         {"[アップデートを確認…]"},
         {}},
        {"a check the user started says what it found under its item",
         [](auto& s) {
             // The result of a check is an inactive line added next to the item and does not
             // replace it, so the user can choose the check again.
             s.updaterAvailable = true;
             s.updateCheckResult =
                 "アップデートを確認できませんでした: 時間内に答えがありませんでした";
         },
         {"[アップデートを確認…]",
          "アップデートを確認できませんでした: 時間内に答えがありませんでした"},
         {}},
        {"no updater and no offer",
         [](auto&) {},
         {},
         {"[アップデートを確認…]", "[新しい版  があります…]"}},
        {"stored diagnostics",
         [](auto& s) { s.pendingReports = 2; },
         {"[" + warning + "前回止まったときの記録を送る…]"},
         {"[不具合を報告…]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so no change carries over into the next one and the cases can
        // be reordered freely.
        RecorderMenuState state = recordingState();
        c.change(state);
        const auto all = lines(recorderMenuRows(state, {}));
        for (const auto& wanted : c.present)
            EXPECT_TRUE(contains(all, wanted)) << wanted;
        for (const auto& unwanted : c.absent)
            EXPECT_FALSE(contains(all, unwanted)) << unwanted;
    }
}

/// A real model on a temporary data root, with the application's window actions recorded.
struct MenuContentTests : ::testing::Test {
    testing::RecorderModelHarness harness;
    // Collects the anchors the model passes to openPrivacy. Comparing the whole vector also shows
    // that nothing else was opened.
    std::vector<std::string> privacy;
    std::shared_ptr<RecorderModel> model;
    std::vector<std::string> opened;
    int activations = 0;
    int quits = 0;
    // Declared after the model it is built from. Members are destroyed in reverse order, so the
    // context goes first.
    std::unique_ptr<RecorderContext> context;

    // Not called from SetUp, because tests first put consent, microphone access or a status hook
    // into the harness. A test that changes those afterwards would be working on a model that was
    // created without them.
    void make() {
        auto environment = harness.environment();
        // Replaced before create(), so the model is created with the recording version.
        environment.openPrivacy = [this](const std::string& anchor) { privacy.push_back(anchor); };
        model = RecorderModel::create(environment);
        harness.main->pump();
        // The callbacks are given by position: the second records window ids, the fourth counts
        // activations and the fifth counts quits. The third and sixth stay empty, so an item that
        // called one of them would throw std::bad_function_call if they are std::function.
        context = std::make_unique<RecorderContext>(RecorderContext{
            *model,
            [this](const QString& id) { opened.push_back(id.toStdString()); },
            {},
            [this] { ++activations; },
            [this] { ++quits; },
            {},
        });
    }

    /// Chooses the row with this text, as the menu does after closing.
    static void choose(const MenuContent& menu, const std::string& text) {
        // Compares the bare row text, so the same call works for items and for switches. It stops
        // right after running the action, since the action may change the model the rows were made
        // from.
        for (const auto& row : menu.rows()) {
            if (row.text.toStdString() == text) {
                // Fails for an inactive line or any other row without an action. ASSERT_TRUE and
                // FAIL leave only this helper, which must return void for them; the calling test
                // runs on.
                ASSERT_TRUE(row.action) << text;
                row.action();
                return;
            }
        }
        FAIL() << "no row " << text;
    }
};

TEST_F(MenuContentTests, PageItemsSelectTheirPageAndOpenTheMainWindow) {
    harness.settings[std::string(RecorderModel::consentKey)] = "1";
    make();
    MenuContent menu(*context);
    const struct {
        const char* item;
        RecorderPage page;
    } cases[] = {
        {"登録と送り先…", RecorderPage::pairing},
        {"ファイルを送る…", RecorderPage::sendFiles},
        {"会話と AI 連携…", RecorderPage::mirror},
        {"通知の設定…", RecorderPage::notifications},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        // Emptied for each item, so the comparison below proves exactly one window request and one
        // activation per choice.
        opened.clear();
        activations = 0;
        choose(menu, c.item);
        EXPECT_EQ(model->page(), c.page);
        EXPECT_EQ(opened, std::vector<std::string>{"main"});
        EXPECT_EQ(activations, 1);
    }
    // The main window then opens on the page last chosen.
    opened.clear();
    // This item names no page of its own. The table ended on notifications, so that is the page it
    // must keep.
    choose(menu, "Quillmere Recorder を開く…");
    EXPECT_EQ(model->page(), RecorderPage::notifications);
    EXPECT_EQ(opened, std::vector<std::string>{"main"});
}

TEST_F(MenuContentTests, OpeningWithoutAPageShowsTheRecordingPage) {
    make();
    // Takes the selection away, so the item has to fall back to a default. The previous test
    // covers the case where a page is already selected.
    model->setPage(std::nullopt);
    MenuContent menu(*context);
    choose(menu, "Quillmere Recorder を開く…");
    EXPECT_EQ(model->page(), RecorderPage::recording);
    EXPECT_EQ(opened, std::vector<std::string>{"main"});
    EXPECT_EQ(activations, 1);
}

TEST_F(MenuContentTests, WindowItemsOpenTheirWindows) {
    make();  // no consent yet: the welcome item is offered
    MenuContent menu(*context);
    const struct {
        const char* item;
        const char* window;
    } cases[] = {
        {"はじめに（録音の前に読んでください）…", "welcome"},
        {"会話を開く…", "conversations"},
        {"不具合を報告…", "report"},
        {"機能をリクエスト…", "feature"},
    };
    // Taken before the loop, because opening one of these windows must leave the main window's
    // page alone.
    const auto page = model->page();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        opened.clear();
        activations = 0;
        choose(menu, c.item);
        EXPECT_EQ(opened, std::vector<std::string>{c.window});
        EXPECT_EQ(activations, 1);
        EXPECT_EQ(model->page(), page);
    }
    choose(menu, "Quillmere Recorder を終了");
    EXPECT_EQ(quits, 1);
}

TEST_F(MenuContentTests, RecordingItemsAndSwitchesDriveTheModel) {
    harness.settings[std::string(RecorderModel::consentKey)] = "1";
    make();
    harness.main->pump();
    // An assertion that stops the test, because the pause item chosen next is offered only while
    // recording.
    ASSERT_EQ(model->state(), RecorderModel::State::recording);
    MenuContent menu(*context);

    choose(menu, "一時停止");
    EXPECT_EQ(model->state(), RecorderModel::State::paused);
    EXPECT_EQ(menu.iconName(), "pause.circle");
    choose(menu, "録音を再開");
    // Pausing was read straight after the choice, but resuming is read after the harness has run
    // its queued main-thread work.
    harness.main->pump();
    EXPECT_EQ(model->state(), RecorderModel::State::recording);
    EXPECT_EQ(menu.iconName(), "waveform.circle.fill");

    choose(menu, systemAudio);
    EXPECT_TRUE(model->includeSystemAudio());
    // This item exists only while the system audio switch is on, so it has to be chosen between
    // the two toggles.
    choose(menu, "相手の音が入らないとき: サウンドの設定を開く…");
    EXPECT_EQ(privacy, std::vector<std::string>{"Privacy_ScreenCapture"});
    choose(menu, systemAudio);
    EXPECT_FALSE(model->includeSystemAudio());

    choose(menu, "ログイン時に起動");
    EXPECT_TRUE(harness.loginItem);
    EXPECT_TRUE(model->launchAtLogin());
    // A login item that cannot be changed keeps the mark where the system has it, and says so.
    harness.loginItemError = "権限がありません";
    // The second choice asks to turn the item off. The harness now reports an error, so the model
    // must stay on, the row must keep its [x] and the reason must appear as a notice.
    choose(menu, "ログイン時に起動");
    EXPECT_TRUE(model->launchAtLogin());
    const auto all = lines(menu.rows());
    EXPECT_TRUE(contains(all, "[x] ログイン時に起動"));
    EXPECT_TRUE(contains(all, "ログイン時の起動を変えられません: 権限がありません"));
}

TEST_F(MenuContentTests, RefusedMicrophoneOffersItsSettings) {
    harness.settings[std::string(RecorderModel::consentKey)] = "1";
    // Set before make(), so the model already meets a refused microphone when it starts.
    harness.mic = RecorderEnvironment::MicAuthorization::denied;
    make();
    harness.main->pump();
    ASSERT_TRUE(model->micDenied());
    MenuContent menu(*context);
    EXPECT_EQ(menu.iconName(), "exclamationmark.triangle");
    choose(menu, "マイクの設定を開く…");
    EXPECT_EQ(privacy, std::vector<std::string>{"Privacy_Microphone"});
}

TEST_F(MenuContentTests, MenuFollowsTheModelAndMarksItsItems) {
    harness.settings[std::string(RecorderModel::consentKey)] = "1";
    make();
    harness.main->pump();
    MenuContent menu(*context);
    // Reads the QMenu again on each call, so the checks after a model change see what the widget
    // holds at that moment and not an earlier copy.
    const auto texts = [&menu] {
        std::vector<std::string> out;
        for (QAction* action : menu.menu()->actions())
            out.push_back(action->isSeparator() ? "---" : action->text().toStdString());
        return out;
    };
    ASSERT_FALSE(texts().empty());
    EXPECT_EQ(quillmere::testing::item(texts(), 0), "● 録音中");

    // Nothing is pumped between the change and the check, so the menu has to follow the model at
    // once, as it does for the notice below.
    model->pause();
    EXPECT_EQ(quillmere::testing::item(texts(), 0), "一時停止中");
    model->setNotice("通知を出せませんでした");
    EXPECT_TRUE(contains(texts(), "通知を出せませんでした"));

    // Taken after the last model change, so the lookups below search the current items. A missing
    // text gives nullptr, which the assertions catch before the pointer is used.
    const auto actions = menu.menu()->actions();
    const auto find = [&actions](const QString& text) -> QAction* {
        for (QAction* action : actions)
            if (action->text() == text)
                return action;
        return nullptr;
    };
    QAction* status = find("一時停止中");
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->isEnabled());
    QAction* login = find("ログイン時に起動");
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(login->isCheckable());
    QAction* quit = find("Quillmere Recorder を終了");
    ASSERT_NE(quit, nullptr);
    // The row carries the shortcut as the text "Ctrl+Q"; here it has to arrive on the QAction as a
    // real key sequence.
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Offscreen there is no tray; the menu is kept all the same.
    EXPECT_EQ(menu.tray(), nullptr);
}

TEST_F(MenuContentTests, SendAndMirrorLinesComeFromTheSendersStatus) {
    harness.settings[std::string(RecorderModel::consentKey)] = "1";
    harness.now = now;
    // Fills in the sender's status by hand. It sets no last-sent time and no mirror, which is why
    // the last two checks expect まだ and まだ届いていません.
    harness.shapeStatus = [](Sender::Status& status) {
        status.library = libraryCard();
        status.libraryStatus = Box::PairingStatus::requested;
        status.reachable = true;
        status.pending = 2;
        status.outgoing.waiting = 1;
    };
    make();
    bool ticked = false;
    // The status reaches the model through a tick. The callback runs no later than the pump, and
    // the assertion makes sure of it before the rows are read.
    model->tick([&ticked] { ticked = true; });
    harness.main->pump();
    ASSERT_TRUE(ticked);
    MenuContent menu(*context);
    const auto all = lines(menu.rows());
    EXPECT_TRUE(contains(all, "送り先: 書斎（許可待ち）"));
    EXPECT_TRUE(contains(all, "送り待ち 2件・Quillmere がまだ取り込んでいない 1件"));
    EXPECT_TRUE(contains(all, "最後に送った時刻: まだ"));
    EXPECT_TRUE(contains(all, "会話はまだ届いていません"));
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// Separators are not marked here but add their own text, so comparing two of these lists still
// notices a separator that is missing or misplaced.
QStringList actionTexts(const QMenu& menu) {
    QStringList texts;
    for (const QAction* action : menu.actions())
        texts << action->text();
    return texts;
}

TEST_F(MenuContentTests, APlainClickOnTheTrayIconOpensTheMenu) {
    harness.settings[std::string(RecorderModel::consentKey)] = "1";
    make();
    // Reports a tray although the offscreen platform has none, which makes MenuContent create its
    // icon. Declared before the menu, so it outlives the object that holds its address.
    quillmere::testing::FakeTrayWatch tray(true);
    MenuContent menu(*context, nullptr, &tray);
    ASSERT_NE(menu.tray(), nullptr);
    EXPECT_FALSE(menu.tray()->icon().isNull());
    emit menu.tray()->activated(QSystemTrayIcon::Context);  // the panel shows the context menu
    EXPECT_EQ(menu.clickMenu(), nullptr);
    // Only the plain click builds the separate click menu. The Context activation before it must
    // not, or two menus would open for one right click.
    emit menu.tray()->activated(QSystemTrayIcon::Trigger);
    ASSERT_NE(menu.clickMenu(), nullptr);
    EXPECT_TRUE(menu.clickMenu()->isVisible());
    // The click menu is an object of its own, so its items are compared with those of the context
    // menu to keep the two from drifting apart.
    EXPECT_EQ(actionTexts(*menu.clickMenu()), actionTexts(*menu.menu()));
    EXPECT_TRUE(actionTexts(*menu.clickMenu()).contains("Quillmere Recorder を終了"));
    // Closes the popup, so it does not stay visible while later tests look at the windows of the
    // process.
    menu.clickMenu()->close();
}

}  // namespace
}  // namespace quillmere
