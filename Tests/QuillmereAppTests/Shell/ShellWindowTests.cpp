// The shell's windows, commands and links, offscreen.

#include <QAction>
#include <QDropEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "QuillmereApp/AppCommands.hpp"
#include "QuillmereApp/TrayMenu.hpp"
#include "QuillmereApp/Views/ContentView.hpp"
#include "QuillmereApp/Views/OnboardingView.hpp"
#include "QuillmereApp/Views/ProcessingBar.hpp"
#include "QuillmereSupport/AppUpdater.hpp"
#include "ShellFixture.hpp"
#include "Support/Checked.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// Runs the application shell offscreen and checks what a user or the desktop would see. A test
// first adjusts the fixture's options, defaults or model environment, then calls make() to build
// the app, and acts on it through commands, windows, links or dropped files. Effects that would
// leave the process, such as opened addresses, imports and login switches, are read back from
// lists the fixture records. Calls to settle() stand between an action and its check wherever the
// result may arrive through the event loop. Main windows are found by name, and the helper below
// gives the first one, or null when none is open or it is not a ContentView.
ContentView* mainView(ShellFixture& shell) {
    auto windows = shell.named("main");
    return windows.empty() ? nullptr : qobject_cast<ContentView*>(windows.front());
}

// Keeps the order of the actions, so comparing the result with a list checks order as well as
// content. Every pointer must be non-null.
QStringList texts(const std::vector<QAction*>& actions) {
    QStringList result;
    for (const QAction* action : actions)
        result << action->text();
    return result;
}

TEST(ShellCommandsTests, UpdateCommandIsDisabledWithoutAnUpdateController) {
    ShellFixture shell;
    auto& app = shell.make();
    // The premise of the test: with the fixture's untouched options there is no update controller,
    // so the command must exist but stay disabled.
    ASSERT_FALSE(app.model().updater().isAvailable());
    EXPECT_EQ(app.commands().checkForUpdates()->text(), "アップデートを確認…");
    EXPECT_FALSE(app.commands().checkForUpdates()->isEnabled());
}

TEST(ShellCommandsTests, HelpHoldsTheFeedbackItemOnlyWithAnAddress) {
    {
        // The inner scope ends this shell before the second one is built, so two apps never live
        // side by side in the test.
        ShellFixture shell;
        auto& app = shell.make();
        EXPECT_EQ(texts(app.commands().help()),
                  QStringList({"不具合を報告…", "機能をリクエスト…"}));
        app.windows().open("main");
        QMenu* help = nullptr;
        // Each top-level menu is an action in the menu bar, and its menu() gives the menu itself.
        // If no title matches, help stays null and the assertion below stops the test before it is
        // dereferenced.
        for (QAction* menu : mainView(shell)->menuBar()->actions())
            if (menu->text() == "ヘルプ")
                help = menu->menu();
        ASSERT_NE(help, nullptr);
        EXPECT_EQ(help->actions().size(), 2);
    }
    ShellFixture shell;
    // The link has to be in the options before make(), which builds the help commands from them.
    shell.options.feedbackLink = "https://feedback.example/quillmere";
    auto& app = shell.make();
    EXPECT_EQ(texts(app.commands().help()),
              QStringList({"不具合を報告…", "機能をリクエスト…", "感想を送る…"}));
    // The list just compared ends with the feedback item, so the last action is the one that opens
    // the address.
    lastItem(app.commands().help())->trigger();
    EXPECT_EQ(shell.model.openedURLs,
              std::vector<std::string>{"https://feedback.example/quillmere"});
}

TEST(ShellCommandsTests, AFeedbackAddressThatIsNoWebPageOpensNothing) {
    // Three kinds of unsuitable address: a local file, the app's own link scheme, and text with no
    // scheme. Each gets a new shell, so openedURLs starts empty every time.
    for (const char* link : {"file:///etc/passwd", "quillmere://search?q=x", "not a link"}) {
        SCOPED_TRACE(link);
        ShellFixture shell;
        shell.options.feedbackLink = link;
        auto& app = shell.make();
        lastItem(app.commands().help())->trigger();
        EXPECT_TRUE(shell.model.openedURLs.empty());
    }
}

TEST(ShellCommandsTests, TheShellsLoginSwitchNeverReachesTheUsersAutostartFolder) {
    // The real login item would write below this home.
    TempDir home("quillmere-home");
    ScopedEnv homeVariable("HOME", home.path().c_str());
    // XDG_CONFIG_HOME takes precedence over the .config folder below HOME, so a value inherited
    // from the environment would send a write past the folder this test watches. Both variables
    // are set before the shell exists.
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ShellFixture shell;
    shell.options.tray = true;
    auto& app = shell.make();
    ASSERT_NE(app.trayMenu(), nullptr);
    for (int i = 0; i < 2; ++i) {
        // The action is looked up again after each rebuild, so no pointer from the previous round
        // is used.
        app.trayMenu()->rebuild();
        QAction* login = nullptr;
        for (QAction* action : app.trayMenu()->menu()->actions())
            if (action->text() == "ログイン時に起動")
                login = action;
        ASSERT_NE(login, nullptr);
        login->trigger();
        shell.settle();
    }
    // The first trigger switches the login item on and the second switches it off, so the recorded
    // values also show that the menu follows the current state.
    EXPECT_EQ(shell.model.loginItemSwitches, (std::vector<bool>{true, false}));
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(ShellCommandsTests, CommandsCarryTheirShortcuts) {
    ShellFixture shell;
    auto& commands = shell.make().commands();
    const std::pair<QAction*, QKeySequence> cases[] = {
        {commands.settings(), QKeySequence(Qt::CTRL | Qt::Key_Comma)},
        {commands.importFiles(), QKeySequence(Qt::CTRL | Qt::Key_O)},
        {commands.importStatus(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I)},
        {commands.newWindow(), QKeySequence(Qt::CTRL | Qt::Key_N)},
        {commands.quit(), QKeySequence(Qt::CTRL | Qt::Key_Q)},
    };
    for (const auto& [action, shortcut] : cases) {
        SCOPED_TRACE(action->text().toStdString());
        EXPECT_EQ(action->shortcut(), shortcut);
        // An application-wide context lets the shortcut fire from whichever of the app's windows
        // is active, not just from one that holds the action.
        EXPECT_EQ(action->shortcutContext(), Qt::ApplicationShortcut);
    }
}

TEST(ShellCommandsTests, CtrlCommaOpensSettingsOnceAndBringsItForward) {
    ShellFixture shell;
    auto& app = shell.make();
    QWidget* main = app.windows().open("main", true);
    // Shortcuts are matched against the active window, so the window has to be exposed and active
    // before the key is sent.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    main->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(main));
    QTest::keyClick(main, Qt::Key_Comma, Qt::ControlModifier);
    shell.settle();
    // An assertion rather than an expectation, because the next line takes the first element.
    ASSERT_EQ(shell.named("settings").size(), 1u);
    QWidget* settings = quillmere::testing::item(shell.named("settings"), 0);
    EXPECT_EQ(settings->windowTitle(), "設定");

    // Back to the main window; the shortcut again brings the same settings window forward.
    main->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(main));
    QTest::keyClick(main, Qt::Key_Comma, Qt::ControlModifier);
    shell.settle();
    EXPECT_EQ(shell.named("settings").size(), 1u);
    // The same pointer shows that the window was reused, which a count of one alone would not:
    // closing it and opening another would also leave one.
    EXPECT_EQ(quillmere::testing::item(shell.named("settings"), 0), settings);
    EXPECT_TRUE(QTest::qWaitForWindowActive(settings));
}

TEST(ShellWindowsTests, ShowMainRestoresAMinimisedWindowInsteadOfOpeningAnother) {
    ShellFixture shell;
    auto& app = shell.make();
    QWidget* main = app.windows().open("main");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    EXPECT_EQ(main->objectName(), "main-1");
    main->setWindowState(Qt::WindowMinimized);
    shell.settle();
    // showMain() hands back the existing window and un-minimises it, so the number of main windows
    // stays at one.
    EXPECT_EQ(app.windows().showMain(), main);
    EXPECT_FALSE(main->isMinimized());
    EXPECT_EQ(shell.named("main").size(), 1u);

    main->close();
    shell.settle();
    EXPECT_TRUE(shell.named("main").empty());
    QWidget* reopened = app.windows().showMain();
    ASSERT_NE(reopened, nullptr);
    // The number in the object name goes on counting: the first window is closed, yet its
    // replacement is main-2, not main-1 again.
    EXPECT_EQ(reopened->objectName(), "main-2");
}

TEST(ShellWindowsTests, SingleWindowsOpenOnceAndMainWindowsEachTime) {
    ShellFixture shell;
    auto& app = shell.make();
    QWidget* trash = app.windows().open("trash");
    EXPECT_EQ(app.windows().open("trash"), trash);
    EXPECT_EQ(trash->windowTitle(), "ゴミ箱");
    EXPECT_GE(trash->minimumWidth(), 560);
    app.windows().open("main");
    app.windows().open("main");
    EXPECT_EQ(shell.named("main").size(), 2u);
    // A name the shell does not know gives null and no window, so callers must be ready for that.
    EXPECT_EQ(app.windows().open("unknown"), nullptr);
}

TEST(ShellWindowsTests, LinksWaitForTheMainWindowAndKeepWorkingAfterItCloses) {
    ShellFixture shell;
    auto& app = shell.make();
    app.delegate().handleURL("quillmere://search?q=%E4%BC%9A%E8%AD%B0");
    app.delegate().handleURL("not a link");
    app.delegate().handleURL("quillmere://search?q=%E4%BA%88%E5%AE%9A");
    // Before launch, links are only held. Of the three, the one that is not a link is dropped on
    // arrival, which leaves two, and the browser's query is still untouched.
    EXPECT_EQ(app.delegate().pendingURLs().size(), 2u);
    EXPECT_EQ(app.model().browser().query(), "");

    app.launch();
    shell.settle();
    EXPECT_TRUE(app.delegate().pendingURLs().empty());
    // Both were handled, in the order they came.
    EXPECT_EQ(app.model().browser().query(), "予定");

    mainView(shell)->close();
    shell.settle();
    // Makes sure no main window is left, so the next link can only act on the model.
    ASSERT_TRUE(shell.named("main").empty());
    app.receive({"quillmere://search?q=later"});
    shell.settle();
    EXPECT_EQ(app.model().browser().query(), "later");
    // A link on its own changes the query without opening a window.
    EXPECT_TRUE(shell.named("main").empty());

    // A later launch without a link brings a main window back.
    app.receive({});
    shell.settle();
    EXPECT_EQ(shell.named("main").size(), 1u);
}

// Uses the delegate by itself, without a shell. Six texts go in and two are kept: the empty one,
// the blank one, the one without a scheme and the one whose scheme is empty are dropped.
TEST(ShellWindowsTests, DelegateHandsHeldLinksOverInOrderAndDropsNonLinks) {
    AppDelegate delegate;
    for (const char* text :
         {"quillmere://open/1", "", "  ", "nothing here", "://x", "quillmere://open/2?t=3"})
        delegate.handleURL(text);
    std::vector<std::string> handled;
    // Setting the handler delivers the held links during this very call, which is why the result
    // is checked with no event loop in between. The lambda refers to handled, so that vector must
    // exist before the handler is set.
    delegate.setOnURL([&](const std::string& url) { handled.push_back(url); });
    EXPECT_EQ(handled, (std::vector<std::string>{"quillmere://open/1", "quillmere://open/2?t=3"}));
    EXPECT_TRUE(delegate.pendingURLs().empty());
    // With a handler in place, a link is passed on at once instead of being held.
    delegate.handleURL("quillmere://search?q=x");
    EXPECT_EQ(quillmere::testing::lastItem(handled), "quillmere://search?q=x");
}

// Gives each test its own folder of small files. GoogleTest builds a new fixture object per test,
// so nothing carries over from one to the next.
class DropTests : public ::testing::Test {
protected:
    void SetUp() override {
        // The subfolder must exist first, because std::ofstream does not create folders and would
        // fail without a word.
        fs::create_directories(folder / "sub");
        // The names cover the cases the import must tell apart: audio at the top level, audio in a
        // subfolder with an upper-case ending, two files that are not audio, and a hidden file
        // with an audio ending.
        for (const char* name : {"a.wav", "notes.txt", "sub/c.M4A", "sub/picture.png", ".d.mp3"})
            std::ofstream(folder / name) << "x";
    }
    // Plays a whole drop on the view: enter, then drop, both of which must be accepted, even when
    // the items hold no audio.
    void dropOn(QWidget* view, const std::vector<fs::path>& items) {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& item : items)
            urls << QUrl::fromLocalFile(QString::fromStdString(item.string()));
        data.setUrls(urls);
        // A drop reaches the widget that took the drag's entry.
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        // sendEvent() returns only after the view has handled the event, so the mime data on the
        // stack outlives both uses of it.
        QApplication::sendEvent(view, &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent event(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &event);
        EXPECT_TRUE(event.isAccepted());
    }
    TempDir folder{"quillmere-drop"};
};

// The folder is searched through its subfolder and all finds arrive as one import. Of the five
// files, a.wav and sub/c.M4A remain: the ending is matched without regard to case, the hidden
// .d.mp3 is skipped, and notes.txt is left out although it is also dropped directly.
TEST_F(DropTests, AFolderOfMixedFilesMakesOneImportOfItsAudio) {
    ShellFixture shell;
    shell.make().windows().open("main");
    dropOn(mainView(shell), {folder.path(), folder / "notes.txt"});
    ASSERT_EQ(shell.imports.size(), 1u);
    EXPECT_EQ(shell.imports.front(),
              (std::vector<fs::path>{folder / "a.wav", folder / "sub/c.M4A"}));
}

TEST_F(DropTests, NothingAudioShowsTheNoticeAndImportsNothing) {
    ShellFixture shell;
    auto& app = shell.make();
    app.windows().open("main");
    dropOn(mainView(shell), {folder / "notes.txt", folder / "sub/picture.png"});
    EXPECT_TRUE(shell.imports.empty());
    EXPECT_EQ(app.model().browser().notice(), "音声ファイルが見つかりません");
}

TEST_F(DropTests, WithoutALibraryADropIsTakenAndChangesNothing) {
    ShellFixture shell;
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void. The replacement must be in place before make() for startup to fail.
    shell.model.environment.openStore = [](const AppPaths&) -> std::shared_ptr<Store> {
        throw std::runtime_error("データベースを開けません: ディスクがいっぱいです");
    };
    auto& app = shell.make();
    app.windows().open("main");
    dropOn(mainView(shell), {folder.path()});
    EXPECT_TRUE(shell.imports.empty());
    // No notice appears either, even though the folder does contain audio. That sets this case
    // apart from a drop in which no audio was found.
    EXPECT_EQ(app.model().browser().notice(), std::nullopt);
}

TEST(ContentViewTests, AStartupErrorShowsTheErrorPageWithoutAToolbar) {
    ShellFixture shell;
    shell.model.environment.openStore = [](const AppPaths&) -> std::shared_ptr<Store> {
        throw std::runtime_error("データベースを開けません: ディスクがいっぱいです");
    };
    shell.make().windows().open("main");
    ContentView* view = mainView(shell);
    // The error page takes the place of the browser view, so code that reaches for browserView()
    // must allow for null after a failed start.
    ASSERT_NE(view->errorPage(), nullptr);
    EXPECT_EQ(view->browserView(), nullptr);
    EXPECT_TRUE(view->findChildren<QToolBar*>().isEmpty());
    auto* description = view->errorPage()->findChild<QLabel*>("errorDescription");
    ASSERT_NE(description, nullptr);
    // The page shows the text of the exception unchanged.
    EXPECT_EQ(description->text(), "データベースを開けません: ディスクがいっぱいです");
}

// Checks the look twice for each count: as the result of the static function, and as it appears on
// the live action after the model changes. A count of 0 has its own symbol and wording, while 1
// and 3 share the filled symbol and differ only in the number.
TEST(ContentViewTests, TheTrashButtonFollowsTheCount) {
    struct Case {
        std::int64_t count;
        QString symbol, toolTip;
    };
    const Case cases[] = {
        {0, "trash", "ゴミ箱（消した会話は30日のあいだ戻せます）"},
        {1, "trash.fill", "ゴミ箱（1件。30日のあいだ戻せます）"},
        {3, "trash.fill", "ゴミ箱（3件。30日のあいだ戻せます）"},
    };
    ShellFixture shell;
    auto& app = shell.make();
    app.windows().open("main");
    ContentView* view = mainView(shell);
    ASSERT_NE(view->toolbar(), nullptr);
    EXPECT_EQ(view->importAction()->text(), "取り込む");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(ContentView::trashLook(c.count), (ContentView::TrashLook{c.symbol, c.toolTip}));
        app.model().setTrashCount(c.count);
        // There is no settle() before this, so the button must follow the model within the
        // setTrashCount() call.
        EXPECT_EQ(view->trashAction()->toolTip(), c.toolTip);
        EXPECT_EQ(view->trashAction()->data().toString(), c.symbol);
    }
}

TEST(ContentViewTests, TheFirstRunGuideShowsUntilItsStartButtonIsPressed) {
    ShellFixture shell;
    // A missing key counts as a first run. It has to be removed before make() for the guide to
    // appear.
    shell.defaults.remove("onboarded");
    auto& app = shell.make();
    app.windows().open("main");
    shell.settle();
    QDialog* sheet = mainView(shell)->onboardingSheet();
    ASSERT_NE(sheet, nullptr);
    auto* guide = sheet->findChild<OnboardingView*>();
    ASSERT_NE(guide, nullptr);
    guide->startButton()->click();
    shell.settle();
    // Pressing the button both closes the sheet and stores the flag, and the stored flag is what
    // keeps the guide away from windows opened later.
    EXPECT_TRUE(shell.defaults.boolValue("onboarded"));
    EXPECT_EQ(mainView(shell)->onboardingSheet(), nullptr);

    app.windows().open("main");
    shell.settle();
    // Goes over both main windows, the old one and the new one, since neither may show the guide
    // now.
    for (QWidget* window : shell.named("main"))
        EXPECT_EQ(qobject_cast<ContentView*>(window)->onboardingSheet(), nullptr);
}

TEST(ProcessingBarTests, ShowsTheStateAndOpensTheImportWindow) {
    ShellFixture shell;
    auto& app = shell.make();
    app.windows().open("main");
    ProcessingBar* bar = mainView(shell)->processingBar();
    ASSERT_NE(bar, nullptr);
    // With no recordings at all, the bar already shows the all-done state.
    EXPECT_EQ(bar->stateLabel()->text(), "すべて文字になっています");
    EXPECT_EQ(bar->symbol(), "checkmark.circle");
    EXPECT_EQ(bar->toolTip(), "文字起こし・要約の進み具合を見る");
    // The click goes to the bar itself, 3 pixels from its left edge and at half its height, so the
    // bar as a whole has to react.
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(3, bar->height() / 2));
    shell.settle();
    EXPECT_EQ(shell.named("import").size(), 1u);
}

TEST(ProcessingBarTests, AFailedRecordingIsShownWholeInsteadOfAllDone) {
    ShellFixture shell;
    shell.model.library.addRecording();
    const auto failed = shell.model.library.addRecording();
    // One of the two recordings carries an error before the app is built, so the bar must find the
    // failure in the store at startup, without any pipeline event.
    shell.model.library.store().setError(failed.recordingID, "言語データが入っていません");
    auto& app = shell.make();
    app.windows().open("main");
    ContentView* view = mainView(shell);
    ASSERT_NE(view, nullptr);
    // The smallest size the window allows leaves the least room for the bar.
    view->resize(view->minimumSize());
    shell.settle();
    ProcessingBar* bar = view->processingBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->stateLabel()->text(), "処理できなかった録音が 1件あります");
    EXPECT_EQ(bar->symbol(), "exclamationmark.triangle");

    // Every text of the bar is drawn whole: no label is squeezed below its own width or pushed
    // out of the bar.
    for (QLabel* label : bar->findChildren<QLabel*>()) {
        SCOPED_TRACE(label->text().toStdString());
        // A label narrower than its size hint would have its text cut off.
        EXPECT_GE(label->width(), label->sizeHint().width());
        // geometry() is given in the parent's coordinates, so this comparison relies on the labels
        // being direct children of the bar.
        EXPECT_TRUE(bar->rect().contains(label->geometry()));
    }
    const QImage picture = view->grab().toImage();
    ASSERT_FALSE(picture.isNull());
    TempDir temporary("quillmere-processing-bar");
    const char* folder = std::getenv("QUILLMERE_PNG_DIR");
    // A non-empty variable chooses where the picture is kept. Unset or empty, it goes into the
    // temporary folder, so the test needs no setup.
    const fs::path out = folder && *folder ? fs::path(folder) : temporary.path();
    fs::create_directories(out);
    EXPECT_TRUE(picture.save(QString::fromStdString((out / "processing-bar-failed.png").string())));

    // Retrying them all brings the all-done text back.
    app.model().retryFailed();
    shell.settle();
    EXPECT_EQ(bar->stateLabel()->text(), "すべて文字になっています");
    EXPECT_EQ(bar->symbol(), "checkmark.circle");
}

// Covers the live route, in contrast to the test above: the recording fails while the app is
// already running, and the news comes through the pipeline's event stream.
TEST(ProcessingBarTests, AFailureReportedByThePipelineReachesTheBar) {
    ShellFixture shell;
    const auto ids = shell.model.library.addRecording();
    auto& app = shell.make();
    app.windows().open("main");
    ProcessingBar* bar = mainView(shell)->processingBar();
    ASSERT_NE(bar, nullptr);
    // A recording without an error does not count as failed, so the bar starts out in the all-done
    // state.
    EXPECT_EQ(bar->stateLabel()->text(), "すべて文字になっています");
    // The error is stored before the events are sent, so it is already there whenever the model
    // handles the failure.
    shell.model.library.store().setError(ids.recordingID, "音声ファイルを読めませんでした");
    shell.model.pipeline->stream->yield(PipelineEvent::started(ids.recordingID, Stage::transcribe));
    shell.model.pipeline->stream->yield(PipelineEvent::failed(ids.recordingID, Stage::transcribe,
                                                              "音声ファイルを読めませんでした"));
    shell.model.pipeline->stream->yield(PipelineEvent::idle());
    // Both conditions are needed. Not processing can also be true before the first event has been
    // read, so the wait lasts until the failure has been counted too.
    ASSERT_TRUE(shell.model.main->pumpUntil(
        [&] { return !app.model().isProcessing() && app.model().failedCount() == 1; }));
    shell.settle();
    EXPECT_EQ(bar->stateLabel()->text(), "処理できなかった録音が 1件あります");
}

}  // namespace
}  // namespace quillmere::testing
