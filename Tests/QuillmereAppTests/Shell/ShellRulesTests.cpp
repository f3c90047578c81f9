// The rules of the shell's menus, screenshot requests, trash, guide and About window.

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>

#include "QuillmereApp/ShellContext.hpp"
#include "QuillmereApp/Snapshot.hpp"
#include "QuillmereApp/TrayMenu.hpp"
#include "QuillmereApp/Views/AboutView.hpp"
#include "QuillmereApp/Views/ContentView.hpp"
#include "QuillmereApp/Views/OnboardingView.hpp"
#include "QuillmereApp/Views/ProcessingBar.hpp"
#include "QuillmereApp/Views/TrashView.hpp"
#include "QuillmereAppTests/Settings/SettingsFixtures.hpp"
#include "QuillmerePipeline/Engines/EngineInfo.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"
#include "QuillmereUI/Widgets/Symbols.hpp"
#include "ShellFixture.hpp"
#include "Support/ButtonText.hpp"
#include "Support/Checked.hpp"
#include "Support/FakeTrayWatch.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// Status rows read "-text", actions "text", checks "[x] text" or "[ ] text", separators "---".
std::vector<std::string> describe(const std::vector<MenuRow>& rows) {
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        const std::string text = row.text.toStdString();
        switch (row.kind) {
        case MenuRow::Kind::status:
            lines.push_back("-" + text);
            break;
        case MenuRow::Kind::action:
            lines.push_back(text);
            break;
        case MenuRow::Kind::check:
            lines.push_back((row.checked ? "[x] " : "[ ] ") + text);
            break;
        case MenuRow::Kind::separator:
            lines.push_back("---");
            break;
        }
    }
    return lines;
}

// The rows that stand in each expected menu between the changing head and the settings, with a
// separator at both ends.
std::vector<std::string> tail() {
    return {"---", "Quillmere を開く", "取り込みと処理の状況", "音声ファイルを取り込む…", "---"};
}

TEST(TrayMenuTests, RowsFollowTheModelState) {
    using State = LocalRecording::State;
    // Both lists are taken by value, so appending changes a copy and the shared parts can be used
    // again in the next case.
    const auto joined = [](std::vector<std::string> head, std::vector<std::string> rest) {
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    };
    // The end of the menu in its plain state: no update known, no crash records pending, and start
    // at login off. The case that changes these rows writes them out in full.
    const std::vector<std::string> lower = {
        "設定…", "不具合を報告…",   "機能をリクエスト…", "[ ] ログイン時に起動",
        "---",   "Quillmere を終了"};
    struct Case {
        const char* name;
        TrayMenuState state;
        std::vector<std::string> rows;
    };
    // Four recordings are unfinished but nothing is being processed; the expected row says only
    // that the program is waiting and leaves the number out.
    TrayMenuState idle;
    idle.unfinishedCount = 4;
    TrayMenuState busy;
    busy.isProcessing = true;
    // Receiving and processing are switched on as well, to show that a start-up error replaces
    // their rows and does not merely join them.
    TrayMenuState broken;
    broken.startupError = "ディスクがいっぱいです";
    broken.receiveEnabled = true;
    broken.isProcessing = true;
    TrayMenuState receiving;
    receiving.receiveEnabled = true;
    receiving.serverState = "ポート 8080 で待っています";
    receiving.notice = "3件を取り込みました";
    TrayMenuState recording;
    // The values are given by position, so their order must follow the declaration. The second and
    // third are both true: no access to the microphone and no sound from it. Only the row about
    // access is expected.
    recording.recording = TrayMenuState::Recording{
        State::recording,   true, true,
        std::nullopt,       true, "このコンピュータから出る音を取れません: 無音",
        MicProblem::unknown};
    TrayMenuState paused;
    // With the access problem off and the silence on, the silence gets its row. The start error
    // adds another, and the false before the last two values leaves the check for the other side's
    // voice empty.
    paused.recording = TrayMenuState::Recording{
        State::paused,      false, true, "録音を始められません: x", false, std::nullopt,
        MicProblem::unknown};
    TrayMenuState stopped;
    // A default Recording is not the same as none. It yields the rows that offer to start
    // recording, while the states without one have no recording section.
    stopped.recording = TrayMenuState::Recording{};
    // A known new version takes the place of the row that looks for updates. The two pending
    // reports change the wording of the report row, but their number is not shown.
    TrayMenuState offered;
    offered.updaterAvailable = true;
    offered.updateAvailable = "1.3";
    offered.pendingReports = 2;
    offered.launchAtLogin = true;
    TrayMenuState checkable;
    checkable.updaterAvailable = true;
    // Failed recordings are not left for the pipeline, idle or not.
    TrayMenuState failedIdle;
    failedIdle.unfinishedCount = 3;
    failedIdle.failedCount = 2;
    // Three unfinished with two failed leave one for the pipeline, so the first row reads 残り 1件.
    // The failed ones have a row of their own.
    TrayMenuState failedBusy = failedIdle;
    failedBusy.isProcessing = true;
    TrayMenuState failedBroken = failedIdle;
    failedBroken.startupError = "ディスクがいっぱいです";

    const Case cases[] = {
        {"idle with a count", idle, joined(joined({"-待機中"}, tail()), lower)},
        {"processing with none left", busy,
         joined(joined({"-文字にしています（残り 0件）"}, tail()), lower)},
        {"start-up error only", broken,
         joined(joined({"-⚠︎ データを開けません: ディスクがいっぱいです"},
                       tail()),
                lower)},
        {"receiving and a notice", receiving,
         joined(joined({"-待機中", "-ほかの機器からの受け取り: ポート 8080 で待っています",
                        "-3件を取り込みました"},
                       tail()),
                lower)},
        {"recording, denied wins over silent", recording,
         joined(
             joined({"-待機中", "---", "-● このコンピュータで録音中",
                     "-⚠︎ "
                     "マイクを使えません（サウンドサーバーにつながらないか、入力装置がありません）",
                     "マイクの設定を開く…", "一時停止",
                     "[x] 相手の声も録る（オンライン会議など、このコンピュータから出る音）",
                     "-⚠︎ このコンピュータから出る音を取れません: 無音"},
                    tail()),
             lower)},
        {"paused and silent", paused,
         joined(
             joined({"-待機中", "---", "-このコンピュータの録音: 一時停止中",
                     "-⚠︎ "
                     "マイクの音が入っていません（消音か、別のマイクが選ばれているかもしれません）",
                     "マイクの設定を開く…", "-⚠︎ 録音を始められません: x",
                     "録音を再開",
                     "[ ] 相手の声も録る（オンライン会議など、このコンピュータから出る音）"},
                    tail()),
             lower)},
        {"stopped", stopped,
         joined(joined({"-待機中", "---", "-このコンピュータでは録音していません",
                        "このコンピュータで録音を始める…",
                        "[ ] 相手の声も録る（オンライン会議など、このコンピュータから出る音）"},
                       tail()),
                lower)},
        {"update offered, records pending, login on", offered,
         joined(joined({"-待機中"}, tail()),
                {"新しい版 1.3 があります…", "設定…",
                 "⚠︎ 前回止まったときの記録を送る…", "機能をリクエスト…",
                 "[x] ログイン時に起動", "---", "Quillmere を終了"})},
        {"updates configured", checkable,
         joined(joined({"-待機中"}, tail()), joined({"アップデートを確認…"}, lower))},
        {"idle with failures", failedIdle,
         joined(joined({"-待機中", "-⚠︎ 処理できなかった録音が 2件あります",
                        "すべてやり直す"},
                       tail()),
                lower)},
        {"processing with failures", failedBusy,
         joined(joined({"-文字にしています（残り 1件）",
                        "-⚠︎ 処理できなかった録音が 2件あります",
                        "すべてやり直す"},
                       tail()),
                lower)},
        {"a start-up error hides the counts", failedBroken,
         joined(joined({"-⚠︎ データを開けません: ディスクがいっぱいです"},
                       tail()),
                lower)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The actions are left empty, since building the rows calls none of them. Whole lists are
        // compared, so an extra row or a changed order fails too.
        EXPECT_EQ(describe(trayMenuRows(c.state, {})), c.rows);
    }
}

// A check row hands over the value it should get, not the one it has. Start at login is on and
// must send false; the system audio of a default Recording is off and must send true.
TEST(TrayMenuTests, CheckRowsFlipTheirValue) {
    TrayMenuState state;
    state.launchAtLogin = true;
    state.recording = TrayMenuState::Recording{};
    std::vector<bool> login, system;
    TrayMenuActions actions;
    actions.setLaunchAtLogin = [&](bool on) { login.push_back(on); };
    actions.setSystemAudio = [&](bool on) { system.push_back(on); };
    // Only the check rows are run. The other actions are not set, and calling an empty
    // std::function throws.
    for (const auto& row : trayMenuRows(state, actions))
        if (row.kind == MenuRow::Kind::check)
            row.action();
    EXPECT_EQ(login, std::vector<bool>{false});
    EXPECT_EQ(system, std::vector<bool>{true});
}

TEST(TrayMenuTests, TheRetryRowRetriesEveryFailedRecordingAndLeavesTheMenu) {
    ShellFixture shell;
    const auto first = shell.model.library.addRecording();
    const auto second = shell.model.library.addRecording();
    // The errors are stored before the application is made, so they are already there when its
    // model first reads the library.
    shell.model.library.store().setError(first.recordingID, "言語データが入っていません");
    shell.model.library.store().setError(second.recordingID, "言語データが入っていません");
    auto& app = shell.make();
    TrayMenuActions actions;
    actions.retryFailed = [&] { app.model().retryFailed(); };
    TrayMenu menu(app.model(), actions);
    // Searches the menu anew by text at each call. The rows are rebuilt when the model changes, so
    // an action found earlier must not be used after settle().
    const auto find = [&](const QString& text) -> QAction* {
        for (QAction* action : menu.menu()->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    };
    ASSERT_NE(find("⚠︎ 処理できなかった録音が 2件あります"), nullptr);
    QAction* retry = find("すべてやり直す");
    ASSERT_NE(retry, nullptr);
    retry->trigger();
    // Lets the queued work finish, the retry in the model and the rebuilding of the menu, before
    // the results are read.
    shell.settle();
    EXPECT_EQ(shell.model.library.store().failedRecordingCount(), 0);
    EXPECT_EQ(find("すべてやり直す"), nullptr);
    EXPECT_EQ(find("⚠︎ 処理できなかった録音が 2件あります"), nullptr);
}

TEST(TrayMenuTests, ATrayThatComesAfterTheStartGetsTheIcon) {
    // A start at login: the program is up before the panel that holds the tray.
    ShellFixture shell;
    quillmere::testing::FakeTrayWatch tray(false);
    shell.options.tray = true;
    // The watch has to be in the options before make(), because the application sets up its tray
    // menu while it is being made.
    shell.options.trayWatch = &tray;
    auto& app = shell.make();
    // The menu exists from the start and only the icon waits for the tray. This is why tray() may
    // be null while trayMenu() is not.
    ASSERT_NE(app.trayMenu(), nullptr);
    EXPECT_EQ(app.trayMenu()->tray(), nullptr);
    tray.set(true);
    ASSERT_NE(app.trayMenu()->tray(), nullptr);
    EXPECT_TRUE(app.trayMenu()->tray()->isVisible());
    EXPECT_FALSE(app.trayMenu()->tray()->icon().isNull());
    // The late icon gets the menu that was there already, so there is one menu to keep up to date.
    EXPECT_EQ(app.trayMenu()->tray()->contextMenu(), app.trayMenu()->menu());
}

TEST(TrayMenuTests, AnAmpersandInANoticeIsShownAndMarksNoShortcut) {
    ShellFixture shell;
    auto& app = shell.make();
    TrayMenu menu(app.model(), {});
    // In the text of a QAction a single "&" marks the next letter as its shortcut: "R&D" would be
    // shown as "RD" with the D underlined. A literal one has to be doubled.
    app.model().browser().setNotice("名前を「R&D 営業部」にしました");
    shell.settle();
    bool found = false;
    for (QAction* action : menu.menu()->actions()) {
        EXPECT_FALSE(quillmere::testing::hasMnemonic(action->text()))
            << action->text().toStdString();
        // The text is turned into what the user sees before the comparison, since the raw text of
        // the action need not equal the notice.
        found = found || quillmere::testing::shownButtonText(action->text()) ==
                             "名前を「R&D 営業部」にしました";
    }
    EXPECT_TRUE(found);
}

TEST(TrayMenuTests, ASwitchTurnedByAScreenReaderActsAsAClick) {
    // The application puts its own answers for switches in place as it starts.
    ShellFixture shell;
    // The result is not needed, but the call is: without it the boxes below would be tested with
    // the answers Qt itself gives.
    shell.make();
    for (const QString& way :
         {QAccessibleActionInterface::toggleAction(), QAccessibleActionInterface::pressAction()}) {
        SCOPED_TRACE(way.toStdString());
        // A new box for each way, so that both begin unchecked and one click must leave them
        // checked.
        QCheckBox box("ログイン時に起動");
        int clicks = 0;
        // QCheckBox sends clicked for a real click but not for setChecked(). Counting it shows
        // that the code tied to clicks also runs for a screen reader.
        QObject::connect(&box, &QCheckBox::clicked, [&] { ++clicks; });
        // The interface belongs to Qt's own cache and goes with the widget, so the test does not
        // delete it.
        QAccessibleInterface* reached = QAccessible::queryAccessibleInterface(&box);
        ASSERT_NE(reached, nullptr);
        ASSERT_NE(reached->actionInterface(), nullptr);
        EXPECT_EQ(reached->role(), QAccessible::CheckBox);
        EXPECT_EQ(reached->text(QAccessible::Name), "ログイン時に起動");
        reached->actionInterface()->doAction(way);
        EXPECT_EQ(clicks, 1);
        EXPECT_TRUE(box.isChecked());
        EXPECT_TRUE(reached->state().checked);
    }
}

TEST(TrayMenuTests, TheMenuIsKeptAndRebuiltWithoutATray) {
    ShellFixture shell;
    auto& app = shell.make();
    TrayMenu menu(app.model(), {});
    EXPECT_EQ(menu.iconName(), "text.bubble");
    // Set after the menu was built, so the text can only turn up if the rows follow a change in
    // the model. No tray is given, yet the menu is kept in step.
    app.model().browser().setNotice("通知です");
    shell.settle();
    QStringList texts;
    for (QAction* action : menu.menu()->actions())
        texts << action->text();
    EXPECT_TRUE(texts.contains("通知です"));
    EXPECT_TRUE(texts.contains("Quillmere を終了"));
}

TEST(SnapshotTests, RequestsAreReadLikeThis) {
    using Request = Snapshot::Request;
    struct Case {
        const char* value;
        std::optional<Request> request;
        // Set only when the program must end without drawing. A request and an exit status do not
        // occur together in these cases, and neither of them means a normal start.
        std::optional<int> exit;
    };
    // An unset variable and an empty one read the same. Otherwise the first colon ends the kind,
    // so the path in "about:/tmp/a:b.png" keeps its colon. A leading "::" is skipped first, which
    // makes "::name:x" the kind "name".
    const Case cases[] = {
        {nullptr, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"about", std::nullopt, 2},
        {"about:", std::nullopt, 2},
        {":about", std::nullopt, 2},
        {"trash:/tmp/x.png", std::nullopt, 2},
        {"about:/tmp/a:b.png", Request{"about", "/tmp/a:b.png"}, std::nullopt},
        {"::name:x", Request{"name", "x"}, std::nullopt},
        {"bare=:x", Request{"bare=", "x"}, std::nullopt},
        {"browser=12:x", Request{"browser=12", "x"}, std::nullopt},
        {"detail=a:x", Request{"detail=a", "x"}, std::nullopt},
        {"report-send:unused", Request{"report-send", "unused"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The first case is a null pointer, which must not reach the trace as a text.
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(Snapshot::decide(c.value), (Snapshot::Decision{c.request, c.exit}));
    }
}

TEST(SnapshotTests, NumbersAreWholeSignedDecimals) {
    // The largest 64-bit number is read, and one more gives no value instead of wrapping round.
    // The whole text has to be the number, so a leading space, a trailing letter or a lone sign is
    // refused, where strtoll would accept part of it.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"42", 42},
        {"-7", -7},
        {"+7", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"1.5", std::nullopt},
        {"12a", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Snapshot::number(text), expected);
    }
}

TEST(SnapshotTests, TheReportLineNamesSelectionPeriodAndActivation) {
    ShellFixture shell;
    auto& app = shell.make();
    ConversationBrowser& browser = app.model().browser();
    // No selection and a selection of 0 are told apart: the first is written なし, the second as the
    // number.
    EXPECT_EQ(Snapshot::reportLine(browser, false), "選択 なし・期間 all・active false");
    browser.setSelection(0);
    browser.setPeriod(Period::week);
    // The activation comes in as an argument and not from the browser, so the line can be tested
    // without a window.
    EXPECT_EQ(Snapshot::reportLine(browser, true), "選択 0・期間 week・active true");
}

TEST(SnapshotTests, TheModelOfASnapshotStartsNoServices) {
    AppModelFixture fixture;
    int recordings = 0;
    // Counts how often the model asks for a recorder. It returns a null pointer, so nothing is
    // recorded even when it is asked.
    fixture.environment.makeRecording = [&](std::shared_ptr<Store>, std::function<void()>) {
        ++recordings;
        return std::shared_ptr<LocalRecording>();
    };
    // Has to be set before make(), since the services are started or left out while the model is
    // being made.
    fixture.environment.services = false;
    auto& model = fixture.make();
    EXPECT_EQ(recordings, 0);
    EXPECT_EQ(model.watcher(), nullptr);
    EXPECT_EQ(fixture.pipeline->kicks, 0);
    EXPECT_NE(model.store(), nullptr);

    AppModelFixture normal;
    // The control case. The copied hook still refers to the same counter, so the step from 0 to 1
    // shows that the hook works and that the zero above was no accident.
    normal.environment.makeRecording = fixture.environment.makeRecording;
    normal.make();
    EXPECT_EQ(recordings, 1);
    EXPECT_NE(normal.model->watcher(), nullptr);
}

TEST(TrashViewTests, DaysLeftCountsWholeDaysDown) {
    // A fixed moment, so the results do not depend on the day the test is run.
    const Date now(1'797'206'400);
    const double day = 86400;
    // Thirty minus the whole days passed, and not below zero: 29 days and 23 hours count as 29 and
    // leave 1, and 45 days leave 0. A negative age is a time in the future, as after a clock
    // change. Its fraction is dropped towards zero, so minus 36 hours counts as minus one day and
    // leaves 31.
    const std::pair<double, long long> cases[] = {
        {0, 30},          {29 * day + 23 * 3600, 1}, {30 * day, 0},   {45 * day, 0},
        {-36 * 3600, 31}, {-0.5 * day, 30},          {29.9 * day, 1}, {0.5 * day, 30},
    };
    for (const auto& [ago, left] : cases) {
        SCOPED_TRACE(ago);
        EXPECT_EQ(TrashView::daysLeft(Date(now.secondsSince1970 - ago), now), left);
    }
}

TEST(TrashViewTests, RowsShowTitleFactsAndDaysLeft) {
    Conversation untitled;
    untitled.startedAt = Date(1'797'206'400 + 9 * 3600);
    // The end lies ten seconds before the start. The length must then be shown as 0 seconds, not
    // as a negative number.
    untitled.endedAt = Date(untitled.startedAt.secondsSince1970 - 10);
    untitled.source = "ファイル";
    // The moment of deletion and the present are the same, so the full thirty days are left.
    const QStringList rows =
        TrashView::rowTexts(untitled, Date(1'797'206'400), Date(1'797'206'400));
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].toStdString(), untitled.displayTitle());
    EXPECT_TRUE(rows[1].endsWith("・0秒・ファイル")) << rows[1].toStdString();
    EXPECT_TRUE(rows[2].startsWith("ゴミ箱に入れた: ")) << rows[2].toStdString();
    EXPECT_TRUE(rows[2].endsWith("（あと30日で消えます）")) << rows[2].toStdString();
    // A copy with a title, since the question before deleting for good names the conversation by
    // it.
    Conversation titled = untitled;
    titled.title = "週次の打ち合わせ";
    EXPECT_EQ(TrashView::confirmMessage(titled),
              "「週次の打ち合わせ」の文字起こし・要約・音声を消します。元に戻せません。");
}

TEST(TrashViewTests, RestoreAndPurgeReloadTheListAndTheCount) {
    ShellFixture shell;
    auto first = shell.model.library.addRecording();
    auto second = shell.model.library.addRecording();
    auto third = shell.model.library.addRecording();
    Store& store = shell.model.library.store();
    // The three are put in the trash three, one and two days ago. The order by deletion thus
    // becomes second, third, first, which differs from the order in which they were added.
    store.trash(first.conversationID, Date(TestLibrary::fixedNow.secondsSince1970 - 3 * 86400));
    store.trash(second.conversationID, Date(TestLibrary::fixedNow.secondsSince1970 - 86400));
    store.trash(third.conversationID, Date(TestLibrary::fixedNow.secondsSince1970 - 2 * 86400));
    auto& app = shell.make();
    AppModel& model = app.model();
    bool answer = false;
    // Both the clock and the question to the user are passed in. The answer is read from a
    // variable at each click, so no dialog opens and the test can change its mind halfway.
    TrashView view(
        app.context(), nullptr, [] { return TestLibrary::fixedNow; },
        [&](const Conversation&) { return answer; });
    // Set to a wrong value first, so the 3 expected below can only come from loading the list.
    model.setTrashCount(0);
    view.load();
    ASSERT_EQ(view.items().size(), 3u);
    EXPECT_EQ(quillmere::testing::item(view.items(), 0).conversation.id,
              second.conversationID);  // newest first
    EXPECT_EQ(quillmere::testing::item(view.items(), 1).conversation.id, third.conversationID);
    EXPECT_EQ(model.trashCount(), 3);

    // The first row is the second conversation. Once it is restored, the third and the first
    // remain, in that order.
    view.restoreButton(0)->click();
    shell.settle();
    ASSERT_EQ(view.items().size(), 2u);
    EXPECT_EQ(model.trashCount(), 2);

    view.purgeButton(0)->click();  // cancelled
    shell.settle();
    EXPECT_EQ(view.items().size(), 2u);

    answer = true;
    // The third conversation now stands in the first row, so after the purge only the first one
    // may be left.
    view.purgeButton(0)->click();
    shell.settle();
    ASSERT_EQ(view.items().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(view.items(), 0).conversation.id, first.conversationID);
    EXPECT_EQ(model.trashCount(), 1);
    EXPECT_FALSE(view.showsPlaceholder());

    view.purgeButton(0)->click();
    shell.settle();
    EXPECT_TRUE(view.items().empty());
    // The placeholder appears only with the last row gone; with one item left it was still hidden.
    EXPECT_TRUE(view.showsPlaceholder());
    EXPECT_EQ(model.trashCount(), 0);
}

TEST(OnboardingTests, WhisperIsOfferedByTheComputersMemory) {
    // The compressed variant below 16 GB, the regular one from 16 GB, each with the download
    // size the catalogue gives it.
    const auto& variants = EngineInfo::whisper().variants;
    // Stops the test if the catalogue changes, because the cases below take the first variant for
    // the compressed one and the second for the regular one.
    ASSERT_EQ(variants.size(), 2u);
    // The size is taken from the catalogue, so a new figure there needs no change in this test.
    const auto ending = [](const EngineInfo::Variant& variant) {
        return "（約" + QString::number(variant.downloadMB) + "MB）";
    };
    struct Case {
        int memoryGB;
        QString ending;
    };
    // The values 15 and 16 stand on both sides of the limit, and 8 and 64 lie well away from it.
    const Case cases[] = {{8, ending(quillmere::testing::item(variants, 0))},
                          {15, ending(quillmere::testing::item(variants, 0))},
                          {16, ending(quillmere::testing::item(variants, 1))},
                          {64, ending(quillmere::testing::item(variants, 1))}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memoryGB);
        ShellFixture shell;
        // An empty optional means that the state of the disk could not be found out, which is
        // different from a clear no.
        shell.options.hooks.diskEncrypted = [] { return std::optional<bool>(); };
        auto& app = shell.make();
        OnboardingView::Checks checks;
        checks.assetsInstalled = [](const std::string&) { return false; };
        checks.summarizerUnavailable = [] {
            return std::optional<std::string>("手元の言語モデルを使えません");
        };
        checks.memoryGB = [m = c.memoryGB] { return m; };
        // Runs the work at once on the calling thread. The checks are therefore finished when
        // check() returns, and settle() only has to deliver what was queued.
        checks.background = [](std::function<void()> work) { work(); };
        OnboardingView view(app.context(), {}, checks);
        view.check();
        shell.settle();
        // The size is enough to tell which variant is offered, as long as the two sizes in the
        // catalogue differ.
        EXPECT_NE(view.stepText(3).indexOf(c.ending), -1) << view.stepText(3).toStdString();
        EXPECT_FALSE(view.stepDone(3));
        ASSERT_NE(view.stepButton(3), nullptr);
        // The lack of a language model does not block the guide: the step gives the reason and
        // adds what still works without it.
        EXPECT_NE(view.stepText(2).indexOf(
                      "手元の言語モデルを使えません。無くても文字起こしと検索は使えます"),
                  -1);
        EXPECT_FALSE(view.stepDone(2));
        // Speech data missing: the download row; the encryption step stays away while unknown.
        EXPECT_NE(view.stepText(1).indexOf("ダウンロード"), -1);
        EXPECT_TRUE(view.stepText(5).isEmpty());
    }
}

TEST(OnboardingTests, InstalledPartsShowAsDone) {
    ShellFixture shell;
    // The hooks are set before make(), so that the application is built with them.
    shell.model.environment.models.installedVariant = [](const AppPaths&) {
        return std::optional<std::string>("large-v3-v20240930_626MB");
    };
    shell.model.environment.models.isInstalled = [](const AppPaths&, const std::string&) {
        return true;
    };
    // A known false brings the encryption step up, whereas the unknown state in the test before
    // leaves that step empty.
    shell.options.hooks.diskEncrypted = [] { return std::optional<bool>(false); };
    // A refused folder makes step 4 speak of the permission to read.
    shell.options.hooks.voiceMemos = [] { return FolderAccess::denied; };
    auto& app = shell.make();
    OnboardingView::Checks checks;
    // Stands for speech data that is there, so step 1 counts as done without a download.
    checks.assetsInstalled = [](const std::string&) { return true; };
    // The check returns the reason why the summarizer cannot be used, so an empty optional means
    // that it can.
    checks.summarizerUnavailable = [] { return std::optional<std::string>(); };
    checks.memoryGB = [] { return 32; };
    checks.background = [](std::function<void()> work) { work(); };
    OnboardingView view(app.context(), {}, checks);
    view.check();
    shell.settle();
    EXPECT_TRUE(view.stepDone(1));
    EXPECT_NE(view.stepText(1).indexOf("入っています"), -1);
    EXPECT_TRUE(view.stepDone(2));
    EXPECT_NE(view.stepText(2).indexOf("使えます"), -1);
    EXPECT_TRUE(view.stepDone(3));
    EXPECT_NE(view.stepText(3).indexOf("入っています"), -1);
    EXPECT_NE(view.stepText(4).indexOf("読む権限"), -1);
    EXPECT_NE(view.stepText(5).indexOf("ディスクの暗号化"), -1);
}

/// The guide's checks on a fake speech engine, run at once on the calling thread.
OnboardingView::Checks speechChecks(const std::shared_ptr<FakeTranscriber>& speech) {
    OnboardingView::Checks checks;
    // The lambdas hold the shared pointer by value, so the fake lives as long as the checks do.
    // The test keeps its own pointer to the same object and can change its behaviour after the
    // view has been built.
    checks.assetsInstalled = [speech](const std::string& locale) {
        return speech->assetsInstalled(locale);
    };
    checks.installAssets = [speech](const std::string& locale,
                                    const std::function<void(double)>& progress) {
        speech->installAssets(locale, progress);
    };
    checks.summarizerUnavailable = [] { return std::optional<std::string>(); };
    checks.memoryGB = [] { return 16; };
    checks.background = [](std::function<void()> work) { work(); };
    return checks;
}

TEST(OnboardingTests, TheSpeechDataDownloadShowsItsSizeItsProgressAndThenDone) {
    struct Case {
        const char* locale;
        QString offer;
    };
    const Case cases[] = {
        {"ja-JP", "日本語の音声認識のデータを入れます（初回だけ・約 488MB）"},
        {"en-GB", "英語（英国）の音声認識のデータを入れます（初回だけ・約 488MB）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        ShellFixture shell;
        AppSettings stored;
        stored.locale = c.locale;
        // Saved before make(), since the application takes its language from the stored settings
        // when it starts.
        shell.model.library.store().saveSettings(stored);
        auto& app = shell.make();
        auto speech = std::make_shared<FakeTranscriber>();
        // The shares the fake reports while installing. The test expects one look at the step
        // before each of them.
        speech->progressSteps = {0.25, 0.5};
        OnboardingView view(app.context(), {}, speechChecks(speech));
        view.check();
        shell.settle();
        EXPECT_NE(view.stepText(1).indexOf(c.offer), -1) << view.stepText(1).toStdString();
        ASSERT_NE(view.stepButton(1), nullptr);

        // What the step shows just before each report: the share of the one before.
        std::vector<QString> during;
        // The text is read from inside the download, while click() is still running. It can only
        // be right if the view updates the step with each report and not just at the end.
        speech->beforeStep = [&](double) { during.push_back(view.stepText(1)); };
        view.stepButton(1)->click();
        // Two entries must exist before they are read by index. The first was taken before the
        // report of 0.25 and shows 0%, the second before the report of 0.5 and shows 25%.
        ASSERT_EQ(during.size(), 2u);
        EXPECT_NE(during[0].indexOf("ダウンロードしています… 0%（約 488MB）"), -1);
        EXPECT_NE(during[1].indexOf("ダウンロードしています… 25%（約 488MB）"), -1)
            << during[1].toStdString();
        shell.settle();
        EXPECT_TRUE(view.stepDone(1));
        EXPECT_NE(view.stepText(1).indexOf("入っています"), -1);
        // A finished step has no button left, so the download cannot be started a second time.
        EXPECT_EQ(view.stepButton(1), nullptr);
    }
}

TEST(OnboardingTests, AFailedDownloadSaysWhyAndCanBeTriedAgain) {
    ShellFixture shell;
    auto& app = shell.make();
    auto speech = std::make_shared<FakeTranscriber>();
    // The fake now refuses the installation, and the text it gives as the reason must reach the
    // step in full.
    speech->failInstall = true;
    OnboardingView view(app.context(), {}, speechChecks(speech));
    view.check();
    shell.settle();
    ASSERT_NE(view.stepButton(1), nullptr);
    view.stepButton(1)->click();
    shell.settle();
    const QString reason =
        "言語データを入れられませんでした: 配信元がファイルを渡しませんでした（応答 503）";
    EXPECT_NE(view.stepText(1).indexOf(reason), -1) << view.stepText(1).toStdString();
    EXPECT_FALSE(view.stepDone(1));
    // The button has to come back after the failure; without it the user would have no way to try
    // again from the guide.
    ASSERT_NE(view.stepButton(1), nullptr);

    // The view holds the same fake, so this change takes effect without building a new view.
    speech->failInstall = false;
    view.stepButton(1)->click();
    shell.settle();
    EXPECT_TRUE(view.stepDone(1));
    // The old reason must be gone, or a finished step would still speak of a failure.
    EXPECT_EQ(view.stepText(1).indexOf(reason), -1);
}

TEST(OnboardingTests, OfflineTheGuideOffersTheLanguageThatNeedsNoDownloadAndTheRetry) {
    // What the offer says is true of this system's engine: American English without data.
    EXPECT_TRUE(SystemSpeechTranscriber().assetsInstalled("en-US"));
    ShellFixture shell;
    const auto failed = shell.model.library.addRecording();
    // Gives the guide a failed recording to list, so that the way out can be followed to its end:
    // change the language, then retry.
    shell.model.library.store().setError(failed.recordingID, "言語データが入っていません");
    auto& app = shell.make();
    auto speech = std::make_shared<FakeTranscriber>();
    // Only American English is there, while the language in use still needs its data. Together
    // with the failing download this is the state of a computer without a connection.
    speech->installed = {"en-US"};
    speech->failInstall = true;  // offline
    OnboardingView view(app.context(), {}, speechChecks(speech));
    view.check();
    shell.settle();
    ASSERT_NE(view.stepButton(1), nullptr);
    view.stepButton(1)->click();
    shell.settle();
    const QString text = view.stepText(1);
    EXPECT_NE(text.indexOf("英語（米国）の会話なら、ダウンロードせずに今すぐ文字にできます"), -1)
        << text.toStdString();
    EXPECT_NE(text.indexOf("⚠︎ "), -1) << text.toStdString();  // the failure stays said
    ASSERT_NE(view.failures(), nullptr);
    QStringList failures;
    for (QLabel* label : view.failures()->findChildren<QLabel*>())
        failures << label->text();
    // The advice names both remedies, the data and the change of language, because either of them
    // lets the recording be tried again.
    EXPECT_NE(
        failures.join("\n").indexOf("言語データを入れるか言語を切り替えたあとで、やり直せます"), -1)
        << failures.join("\n").toStdString();

    // A step can have more than one button. The extra one is found by its object name, while the
    // call without a name gives the main one.
    auto* use = view.stepButton(1, "useBuiltIn");
    ASSERT_NE(use, nullptr);
    EXPECT_EQ(use->text(), "英語（米国）にする");
    use->click();
    shell.settle();
    EXPECT_EQ(app.model().settings().locale, "en-US");
    // The choice must reach both the running model and the stored settings, or it would be lost at
    // the next start.
    EXPECT_EQ(shell.model.library.store().loadSettings().locale, "en-US");
    EXPECT_TRUE(view.stepDone(1));
    EXPECT_EQ(view.stepButton(1, "useBuiltIn"), nullptr);

    // The recording that failed for want of the data is tried again from here.
    auto* retry =
        view.failures() ? view.failures()->findChild<QPushButton*>("retryFailed") : nullptr;
    ASSERT_NE(retry, nullptr);
    // The error was stored before the language was changed, and changing it does not by itself
    // retry the recording. That takes this click.
    retry->click();
    shell.settle();
    EXPECT_FALSE(shell.model.library.store().recording(failed.recordingID)->error);
}

TEST(OnboardingTests, FailedRecordingsAreCountedWithTheWayToRetryThem) {
    ShellFixture shell;
    const auto first = shell.model.library.addRecording();
    // A second recording without an error, so the count of 1 shows that only the failed ones are
    // counted.
    shell.model.library.addRecording();
    shell.model.library.store().setError(first.recordingID, "言語データが入っていません");
    auto& app = shell.make();
    auto speech = std::make_shared<FakeTranscriber>();
    speech->installed = {"ja-JP"};
    OnboardingView view(app.context(), {}, speechChecks(speech));
    view.check();
    shell.settle();
    ASSERT_NE(view.failures(), nullptr);
    QStringList texts;
    for (QLabel* label : view.failures()->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_NE(texts.join("\n").indexOf("処理できなかった録音が 1件あります"), -1)
        << texts.join("\n").toStdString();
    auto* retry = view.failures()->findChild<QPushButton*>("retryFailed");
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->text(), "すべてやり直す");
    // The start may already have woken the pipeline, so the number is noted first and only its
    // growth is checked.
    const auto kicks = shell.model.pipeline->kicks;
    retry->click();
    shell.settle();
    // The whole section goes away with the last failure, and the button found in it must not be
    // used after this point.
    EXPECT_EQ(view.failures(), nullptr);
    EXPECT_FALSE(shell.model.library.store().recording(first.recordingID)->error);
    EXPECT_GT(shell.model.pipeline->kicks, kicks);
}

TEST(AboutTests, TheVersionLineComesFromTheInformationFile) {
    struct Case {
        Json values;
        QString line;
    };
    // Each value falls back on its own: a version that is a number and not a text gives way to the
    // built-in 0.9.0, while the build beside it is still used. Without a build the brackets are
    // left out. The older keys count only where the newer ones are absent.
    const Case cases[] = {
        {Json{{"version", "1.2"}, {"build", "7"}}, "版 1.2（ビルド 7）"},
        {Json{{"version", "1.2"}}, "版 1.2"},
        {Json{{"version", 3}, {"build", "7"}}, "版 0.9.0（ビルド 7）"},
        {Json::object(), "版 0.9.0"},
        // A file written by an earlier build names them by the older keys.
        {Json{{"CFBundleShortVersionString", "1.1"}, {"CFBundleVersion", "6"}},
         "版 1.1（ビルド 6）"},
        {Json{{"version", "1.2"}, {"CFBundleShortVersionString", "1.1"}}, "版 1.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        AboutView view(AppInfo{c.values}, std::nullopt, std::nullopt);
        EXPECT_EQ(view.versionLine(), c.line);
        EXPECT_EQ(view.size(), QSize(540, 580));
        // No feedback address was given, and a button that leads nowhere is not shown.
        EXPECT_EQ(view.feedbackButton(), nullptr);
    }
}

TEST(AboutTests, NoticesAreAllOrNothing) {
    const std::string two =
        R"([{"name":"SQLite","version":"3.40","url":"https://sqlite.org","license":"Public Domain","text":"blessing"},
            {"name":"Qt","version":"6.4","url":"https://qt.io","license":"LGPL-3.0","text":"lgpl"}])";
    // An entry without its address, or with a number as its version, gives an empty list and not a
    // half-filled notice. An object in place of the list and text that is not JSON end the same
    // way, without an exception.
    const std::pair<std::string, std::size_t> cases[] = {
        {two, 2},
        {"[]", 0},
        {R"([{"name":"A","version":"1","license":"MIT","text":"t"}])", 0},
        {R"([{"name":"A","version":1,"url":"u","license":"MIT","text":"t"}])", 0},
        {R"({"name":"A"})", 0},
        {"not json", 0},
    };
    for (const auto& [text, count] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(AboutView::decodeNotices(text).size(), count);
    }
    EXPECT_EQ(quillmere::testing::item(AboutView::decodeNotices(two), 1),
              (ThirdPartyNotice{"Qt", "6.4", "https://qt.io", "LGPL-3.0", "lgpl"}));

    TempDir dir("quillmere-about");
    // The stream is a temporary, closed at the end of the statement, so the view reads the whole
    // file.
    std::ofstream(dir / "ThirdPartyNotices.json") << two;
    AboutView view(AppInfo{}, dir / "ThirdPartyNotices.json", "https://feedback.example/q");
    // The constructor only receives the path. The notices and the hint are looked at after load().
    view.load();
    EXPECT_EQ(view.notices().size(), 2u);
    EXPECT_EQ(view.emptyHint(), nullptr);
    ASSERT_NE(view.feedbackButton(), nullptr);
    EXPECT_EQ(view.feedbackButton()->text(), "感想・不具合を送る");

    AboutView empty(AppInfo{}, dir / "missing.json", std::nullopt);
    empty.load();
    // With nothing at the path the view does not stay blank: it names the file and says where it
    // should be.
    ASSERT_NE(empty.emptyHint(), nullptr);
    EXPECT_EQ(empty.emptyHint()->text(),
              "部品の一覧（ThirdPartyNotices.json）がプログラムの横に見つかりません。ビルドのとき"
              "に作られ、プログラムと一緒に置かれます");
}

TEST(ProcessingBarTests, StateTextsSayAllDoneOnlyWhileNothingFailed) {
    struct Case {
        bool processing;
        long long unfinished, failed;
        QString text, symbol;
    };
    // While processing, the failed ones are taken off the rest: 12 unfinished with 2 failed leave
    // 10. When idle, only the failures decide. Five unfinished without a failure still read as all
    // done, and three failures are reported even with nothing unfinished.
    const Case cases[] = {
        {true, 0, 0, "文字にしています（残り 0件）", "waveform"},
        {true, 12, 0, "文字にしています（残り 12件）", "waveform"},
        // The failed ones are among the unfinished but wait for the user.
        {true, 12, 2, "文字にしています（残り 10件・失敗 2件）", "waveform"},
        {false, 5, 0, "すべて文字になっています", "checkmark.circle"},
        {false, 1, 1, "処理できなかった録音が 1件あります", "exclamationmark.triangle"},
        {false, 0, 3, "処理できなかった録音が 3件あります", "exclamationmark.triangle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(ProcessingBar::stateText(c.processing, c.unfinished, c.failed), c.text);
        // The symbol depends on two of the three values; the number of unfinished recordings does
        // not change it.
        EXPECT_EQ(ProcessingBar::symbolFor(c.processing, c.failed), c.symbol);
    }
}

TEST(ShellSymbolsTests, TheMainWindowsToolbarAndBarsHaveDrawings) {
    // A symbol without a drawing leaves a button with text only.
    const QString names[] = {"square.and.arrow.down",          ContentView::trashLook(0).symbol,
                             ContentView::trashLook(3).symbol, ProcessingBar::symbolFor(true),
                             ProcessingBar::symbolFor(false),  ProcessingBar::symbolFor(false, 1)};
    for (const QString& name : names)
        EXPECT_FALSE(Symbols::icon(name).isNull()) << name.toStdString();
}

TEST(ShellLinksTests, OnlyWebAddressesGoToTheBrowser) {
    const std::pair<const char*, bool> cases[] = {
        {"https://feedback.example/q", true},
        {"http://feedback.example", true},
        {"HTTPS://feedback.example", true},
        {"file:///etc/passwd", false},
        {"quillmere://search?q=x", false},
        {"javascript:alert(1)", false},
        {"x-apple.systempreferences:com.apple.preference.security", false},
        {"https://", false},
        {"", false},
        {"sh -c 'rm'", false},
    };
    for (const auto& [url, browser] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(isBrowserURL(url), browser);
    }
    // The function that opens the link applies the rule by itself and reports the refusal, so a
    // caller that skips the check cannot get past it.
    EXPECT_FALSE(openInBrowser("file:///etc/passwd"));
}

}  // namespace
}  // namespace quillmere::testing

namespace quillmere::testing {
namespace {

TEST(TrayMenuTests, APlainClickOnTheTrayIconPullsTheMenuDown) {
    ShellFixture shell;
    auto& app = shell.make();
    int mainShown = 0;
    TrayMenuActions actions;
    actions.showMain = [&] { ++mainShown; };
    // The tray is present from the start, so the icon exists as soon as the menu has been built.
    quillmere::testing::FakeTrayWatch tray(true);
    TrayMenu menu(app.model(), actions, nullptr, &tray);
    ASSERT_NE(menu.tray(), nullptr);
    EXPECT_FALSE(menu.tray()->icon().isNull());
    // Trigger is what Qt reports for a plain click. The signal is sent directly, because no real
    // tray is there to be clicked.
    emit menu.tray()->activated(QSystemTrayIcon::Trigger);
    ASSERT_NE(menu.clickMenu(), nullptr);
    // The signal has returned and the menu is still open, so the menu was opened without waiting
    // for a choice.
    EXPECT_TRUE(menu.clickMenu()->isVisible());
    QStringList shown, context;
    for (const QAction* action : menu.clickMenu()->actions())
        shown << action->text();
    for (const QAction* action : menu.menu()->actions())
        context << action->text();
    // The menu of the click is an object of its own, so its rows are compared with those of the
    // context menu, in order.
    EXPECT_EQ(shown, context);
    EXPECT_TRUE(shown.contains("Quillmere を終了"));
    EXPECT_EQ(mainShown, 0);  // the click opens the menu, not a window
    // An open popup holds the mouse and the keyboard, so it is closed before the test ends.
    menu.clickMenu()->close();
}

}  // namespace
}  // namespace quillmere::testing
