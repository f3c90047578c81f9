// The recorder application on the offscreen platform: its scenes, launch rules, the actions it
// hands to windows, the screenshot hooks' parsing and reports, and the orderly end.

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "QuillmereRecorder/Entry.hpp"
#include "QuillmereRecorder/Shell/MenuContent.hpp"
#include "QuillmereRecorder/Shell/RecorderApp.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorder/Shell/RecorderInstance.hpp"
#include "QuillmereRecorder/Shell/WelcomeView.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "QuillmereUI/Desktop/UserDefaults.hpp"
#include "QuillmereUI/Desktop/WindowRegistry.hpp"
#include "Support/FakeTrayWatch.hpp"
#include "Support/QtWait.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::RecorderModelHarness;
using testing::ScopedEnv;
using testing::pumpEventsUntil;

/// The ids of the open windows, in the order they opened.
std::vector<std::string> openIDs(WindowRegistry& windows) {
    // The object name serves as the window id, the same string that open(), find() and
    // dismissWindow() take.
    std::vector<std::string> ids;
    for (QWidget* window : windows.windows())
        ids.push_back(window->objectName().toStdString());
    return ids;
}

/// Leftover windows of earlier tests in this process would keep the application from seeing
/// its last window close.
void hideEveryWindow() {
    // Hides the widgets instead of deleting them, because they may still belong to someone. A
    // hidden window no longer counts when Qt decides whether the last one has closed.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible())
            widget->hide();
}

// Builds applications around a harness, a fake tray and a settings file in a temporary folder.
// Opened addresses and quit requests are recorded instead of carried out. Tests that need several
// starts make their own harness for each one and pass it to makeWith(), but the tray, the defaults
// and the counters are shared by the whole test.
class RecorderAppTest : public ::testing::Test {
protected:
    std::unique_ptr<RecorderApp> make(bool tray = true) { return makeWith(harness, tray); }

    // The wait of ten minutes stands for a launch that is still waiting when the test ends.
    // Passing 0 makes it give up as soon as events run. Consent and stored reports must be in the
    // harness before this call, since the environment is built here and the model with it.
    std::unique_ptr<RecorderApp>
    makeWith(RecorderModelHarness& h, bool tray, bool menu = false,
             std::chrono::milliseconds trayWait = std::chrono::minutes(10)) {
        // Set before the application exists, so it finds the tray in its starting state and does
        // not receive it as a later change.
        trayWatch.set(tray);
        RecorderApp::Options options;
        options.environment = h.environment();
        // Points to a member of the fixture. The tests keep their application in a local variable,
        // so it is gone before the fixture is.
        options.defaults = &defaults;
        options.trayWatch = &trayWatch;
        options.trayWait = trayWait;
        options.menu = menu;
        options.installed = [] { return false; };
        // Stands where the desktop would be called, so whatever lands in opened has already passed
        // the application's own filter.
        options.openURL = [this](const QString& url) {
            opened.push_back(url.toStdString());
            return true;
        };
        options.quit = [this] { ++quits; };
        auto app = std::make_unique<RecorderApp>(std::move(options));
        // Runs the work queued while the application was being built, so callers get a model that
        // has settled.
        h.main->pump();
        return app;
    }

    // Leaves a report file as an earlier crash would. The folder is created first, because an
    // ofstream does not create missing directories.
    static void storePendingDiagnostics(const RecorderModelHarness& h) {
        std::filesystem::create_directories(h.root() / "reports");
        std::ofstream(h.root() / "reports" / "crash-20261214-090000.json") << "{}";
    }

    RecorderModelHarness harness;
    // Must stay above defaults, whose initialiser uses the path. In the reverse order of
    // destruction the settings go before their folder is removed.
    testing::TempDir settingsDir{"quillmere-recorder-app-defaults"};
    UserDefaults defaults{std::make_unique<QSettings>(
        QString::fromStdString((settingsDir.path() / "defaults.ini").string()),
        QSettings::IniFormat)};
    // Takes the variable out of play for each test, so a value from the surrounding shell cannot
    // change the outcome.
    ScopedEnv noClicks{"QUILLMERE_CLICK", nullptr};
    quillmere::testing::FakeTrayWatch trayWatch;
    std::vector<std::string> opened;
    int quits = 0;
};

TEST_F(RecorderAppTest, LaunchOpensOnlyTheWindowsTheRulesCallFor) {
    // windows is what is open right after launch(), and afterWait what is open once the
    // application no longer waits for a tray. With a tray the two lists are equal.
    struct Case {
        const char* label;
        bool consent;
        bool diagnostics;
        bool tray;
        std::vector<std::string> windows;
        // What is open once a launch without a tray has given up waiting for one.
        std::vector<std::string> afterWait;
    };
    // Only a consented launch without a tray changes while waiting: it goes from no window to
    // main, as there would be nothing else to click. The fresh launch without a tray already shows
    // welcome, so main is not added.
    const std::vector<Case> cases{
        {"fresh data root", false, false, true, {"welcome"}, {"welcome"}},
        {"consented", true, false, true, {}, {}},
        {"consented, diagnostics pending", true, true, true, {"report"}, {"report"}},
        {"fresh, diagnostics pending",
         false,
         true,
         true,
         {"welcome", "report"},
         {"welcome", "report"}},
        {"consented, no tray", true, false, false, {}, {"main"}},
        {"fresh, no tray", false, false, false, {"welcome"}, {"welcome"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs its own data root; otherwise the consent or report of an earlier case
        // would still be there.
        RecorderModelHarness fresh;
        if (c.consent)
            fresh.settings["recorder_consent"] = "1";
        if (c.diagnostics)
            storePendingDiagnostics(fresh);
        auto app = makeWith(fresh, c.tray, false, std::chrono::milliseconds(0));
        app->launch();
        // Read before any events are pumped, so even with a wait of 0 the fallback window has not
        // opened yet.
        EXPECT_EQ(openIDs(app->windows()), c.windows);
        EXPECT_EQ(app->model().consentGiven(), c.consent);
        // Recording starts from consent alone, never from a window.
        EXPECT_EQ(app->model().state() == RecorderModel::State::recording, c.consent);
        // The end of the wait arrives through the event loop. With a tray this is true at once.
        EXPECT_TRUE(pumpEventsUntil([&] { return !app->waitingForTray(); }));
        EXPECT_EQ(openIDs(app->windows()), c.afterWait);
    }
}

TEST_F(RecorderAppTest, ATrayThatComesAfterTheLaunchGetsTheIconAndNoWindowOpens) {
    // A start at login: the recorder is up before the panel that holds the tray.
    harness.settings["recorder_consent"] = "1";
    // The default wait applies, so the launch cannot give up during the test, and the menu is
    // switched on because it owns the tray icon.
    auto app = makeWith(harness, false, true);
    ASSERT_NE(app->menu(), nullptr);
    app->launch();
    EXPECT_EQ(app->menu()->tray(), nullptr);
    EXPECT_TRUE(app->waitingForTray());
    EXPECT_TRUE(openIDs(app->windows()).empty());

    // The icon must be there without pumping events, so the watch's notice has to be handled
    // directly. Its arrival also ends the wait, which keeps the fallback main window from opening.
    trayWatch.set(true);
    ASSERT_NE(app->menu()->tray(), nullptr);
    EXPECT_TRUE(app->menu()->tray()->isVisible());
    EXPECT_FALSE(app->menu()->tray()->icon().isNull());
    EXPECT_FALSE(app->waitingForTray());
    EXPECT_TRUE(openIDs(app->windows()).empty());
    // A panel restarted later takes its tray away for a while; the icon stays, and Qt puts it
    // back when the tray returns.
    QSystemTrayIcon* icon = app->menu()->tray();
    trayWatch.set(false);
    trayWatch.set(true);
    // The same pointer means the icon was neither deleted nor made a second time while the tray
    // was away.
    EXPECT_EQ(app->menu()->tray(), icon);
}

TEST_F(RecorderAppTest, TheWelcomeSaysWhereToPauseByTheTrayThatIsThere) {
    for (const bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "tray" : "no tray");
        // Without consent in its settings, so that launch() opens the welcome window at all.
        RecorderModelHarness fresh;
        auto app = makeWith(fresh, tray);
        app->launch();
        QWidget* welcome = app->windows().find("welcome");
        ASSERT_NE(welcome, nullptr);
        // Both flags are gathered over all labels and checked in both directions, so a window
        // showing both hints, or neither, fails.
        bool byTray = false, byPage = false;
        for (const QLabel* label : welcome->findChildren<QLabel*>()) {
            byTray = byTray || label->text().startsWith("トレイのアイコンから");
            byPage = byPage || label->text().startsWith("録音のページから");
        }
        EXPECT_EQ(byTray, tray);
        EXPECT_EQ(byPage, !tray);
    }
}

TEST_F(RecorderAppTest, TheRecordingPagesSwitchesActOnAScreenReadersToggleAsOnAClick) {
    // 「相手の声も録る」 and 「ログイン時に起動」, turned the way a screen reader turns them.
    harness.settings["recorder_consent"] = "1";
    auto app = make();
    app->launch();
    QWidget* window = app->windows().open("main", true);
    ASSERT_NE(window, nullptr);
    harness.main->pump();
    for (const char* name : {"systemAudio", "launchAtLogin"}) {
        SCOPED_TRACE(name);
        auto* box = window->findChild<QCheckBox*>(name);
        ASSERT_NE(box, nullptr);
        // Read before the toggle, because redrawing the page may replace the check box and leave
        // this pointer without an object.
        const bool before = box->isChecked();
        QAccessibleInterface* reached = QAccessible::queryAccessibleInterface(box);
        ASSERT_NE(reached, nullptr);
        ASSERT_NE(reached->actionInterface(), nullptr);
        // Goes through the accessibility action and sends no mouse or key event. A page that
        // listened only for clicks would change the box but not the model.
        reached->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        harness.main->pump();
        // Each name maps to its own model property; the comparison with the earlier box state
        // shows that the toggle reached the model.
        const bool now = std::string(name) == "systemAudio" ? app->model().includeSystemAudio()
                                                            : app->model().launchAtLogin();
        EXPECT_NE(now, before) << "the model did not hear the switch";
        // The page is drawn again from the model: the switch keeps what it was turned to.
        auto* shown = window->findChild<QCheckBox*>(name);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->isChecked(), now);
    }
}

TEST_F(RecorderAppTest, ScenesHaveTheirTitlesAndSizes) {
    storePendingDiagnostics(harness);
    auto app = make();
    // A default QSize is -1 by -1 and counts as invalid, so {} in the table means that no minimum
    // size is checked for that window.
    struct Case {
        QString id;
        QString title;
        QSize minimum;
    };
    const std::vector<Case> cases{
        {"welcome", "はじめに", {}},           {"main", "Quillmere Recorder", {780, 560}},
        {"report", "不具合を報告", {}},        {"feature", "機能をリクエスト", {}},
        {"conversations", "会話", {900, 560}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        QWidget* window = app->windows().open(c.id);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->windowTitle(), c.title);
        if (c.minimum.isValid()) {
            EXPECT_EQ(window->minimumSize(), c.minimum);
        }
        // Single windows: opening again brings the same one forward.
        EXPECT_EQ(app->windows().open(c.id), window);
    }
    // The welcome window takes the size of its content and cannot grow.
    QWidget* welcome = app->windows().find("welcome");
    EXPECT_EQ(welcome->width(), WelcomeView::fixedWidth);
    // Equal minimum and maximum sizes are what makes a Qt window impossible to resize.
    EXPECT_EQ(welcome->minimumSize(), welcome->maximumSize());
}

TEST_F(RecorderAppTest, ContextActionsWorkOnWindowsByIdentifier) {
    harness.settings["recorder_consent"] = "1";
    auto app = make();
    RecorderContext& context = app->context();

    context.openPage(RecorderPage::mirror);
    EXPECT_EQ(app->model().page(), RecorderPage::mirror);
    EXPECT_EQ(openIDs(app->windows()), std::vector<std::string>{"main"});
    // main is already open, so asking for it again adds nothing and the order stays main,
    // conversations.
    context.openWindow("conversations");
    context.openWindow("main");
    EXPECT_EQ(openIDs(app->windows()), (std::vector<std::string>{"main", "conversations"}));
    context.dismissWindow("main");
    // The dismissed window leaves the list only once pending events have been handled.
    QApplication::processEvents();
    EXPECT_EQ(openIDs(app->windows()), std::vector<std::string>{"conversations"});
    context.dismissWindow("welcome");  // not open: nothing happens
    context.activate();
    // Ends in the quit option given by the fixture, so the test process keeps running and the
    // request can be counted.
    context.quit();
    EXPECT_EQ(quits, 1);
}

TEST_F(RecorderAppTest, OnlyWebAddressesReachTheDesktop) {
    auto app = make();
    struct Case {
        const char* url;
        bool opened;
    };
    const std::vector<Case> cases{
        {"https://login.example.com/a?b=c", true},
        {"http://127.0.0.1:8124/", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"file:///tmp/x", false},
        {"javascript:alert(1)", false},
        {"quillmere://open", false},
        {"https://", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        opened.clear();
        // The return value and the recorded call are checked separately, so a refused address must
        // neither report success nor reach the desktop.
        EXPECT_EQ(app->context().openURL(c.url), c.opened);
        EXPECT_EQ(opened.size(), c.opened ? 1u : 0u);
    }
}

TEST_F(RecorderAppTest, ClosingTheLastWindowQuitsOnlyWithoutATrayAndWithoutARecording) {
    // quits is the number of quit requests expected after the last window has closed. It is 1 in a
    // single case: no tray, no recording and no wait in progress.
    struct Case {
        const char* label;
        bool tray;
        bool recording;
        bool waiting;  // the launch still waits for a tray
        int quits;
    };
    const Case cases[] = {
        {"tray", true, false, false, 0},        {"tray, recording", true, true, false, 0},
        {"no tray", false, false, false, 1},    {"no tray, recording", false, true, false, 0},
        {"no tray yet", false, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The counter belongs to the fixture, while the application is new for each case, so it
        // has to start from zero again.
        quits = 0;
        hideEveryWindow();
        RecorderModelHarness fresh;
        if (c.recording)
            fresh.settings["recorder_consent"] = "1";
        // Ten minutes keep the waiting case waiting; 0 lets the others finish before the windows
        // are closed. Quitting during the wait would end an application whose tray may still come.
        auto app = makeWith(fresh, c.tray, false,
                            c.waiting ? std::chrono::milliseconds(std::chrono::minutes(10))
                                      : std::chrono::milliseconds(0));
        app->launch();
        // Makes sure the launch has reached the phase the case is about. Closing windows earlier
        // would test the waiting state in the cases with no tray.
        ASSERT_TRUE(pumpEventsUntil([&] { return app->waitingForTray() == c.waiting; }));
        ASSERT_EQ(app->model().state() == RecorderModel::State::recording, c.recording);
        QWidget* window = app->windows().open("conversations");
        window->show();
        QApplication::processEvents();
        // Closes everything that is open, since launch() or the end of the wait may have added
        // welcome or main to the conversations window.
        for (QWidget* open : app->windows().windows())
            open->close();
        QApplication::processEvents();  // the windows go
        QApplication::processEvents();  // the application sees that they went
        EXPECT_TRUE(app->windows().windows().empty());
        EXPECT_EQ(quits, c.quits);
        // Closing windows must not touch the recording, whichever way the quit decision went.
        EXPECT_EQ(app->model().state() == RecorderModel::State::recording, c.recording);
    }
}

TEST_F(RecorderAppTest, TerminateStopsTheCaptureOnceSoTheOpenChunkIsQueued) {
    harness.settings["recorder_consent"] = "1";
    auto app = make();
    // Consent alone has started the capture; launch() was not called.
    ASSERT_TRUE(harness.capture);
    ASSERT_TRUE(harness.capture->running);
    app->terminate();
    EXPECT_FALSE(harness.capture->running);
    EXPECT_EQ(harness.capture->stops, 1);
    // Both a repeated terminate() and the destructor run after the first stop, and the count must
    // stay at 1. The capture is read through the harness, so it can still be checked after the
    // application is gone.
    app->terminate();
    app.reset();
    EXPECT_EQ(harness.capture->stops, 1);
}

TEST_F(RecorderAppTest, ConversationsReportListsSelectionWindowsAndPolicy) {
    // The report lists windows, so leftovers from earlier tests are put out of sight first.
    hideEveryWindow();
    auto app = make();
    app->launch();
    QWidget* welcome = app->windows().find("welcome");
    ASSERT_NE(welcome, nullptr);
    // A selection is reported by its number whether or not such a conversation exists; the report
    // still counts 会話 0.
    app->model().browser().setSelection(7);

    const QString shown = app->conversationsReport();
    EXPECT_TRUE(shown.startsWith("選択 7・key ")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("・active ")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("・会話 0・窓 [")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("\"はじめに\"")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("\"はじめに\"(隠)")) << shown.toStdString();
    // The copy is not installed and no clicks are asked for, the combination for which
    // decidePolicy() gives accessory.
    EXPECT_TRUE(shown.endsWith("]・方針 1")) << shown.toStdString();

    // Hidden and not closed, so the window stays in the list and gets the (隠) mark.
    welcome->hide();
    app->model().browser().setSelection(std::nullopt);
    const QString hidden = app->conversationsReport();
    EXPECT_TRUE(hidden.startsWith("選択 なし・key ")) << hidden.toStdString();
    EXPECT_TRUE(hidden.contains("\"はじめに\"(隠)")) << hidden.toStdString();
}

TEST_F(RecorderAppTest, ASecondLaunchOnTheDataRootHandsOverAndTheFirstShowsItsMainWindow) {
    harness.settings["recorder_consent"] = "1";
    auto app = make();
    // Consent is given and launch() is not called, so no window is open. The main window found at
    // the end must come from the handover.
    ASSERT_TRUE(openIDs(app->windows()).empty());
    // The folder is set to 0700 right after this, because socketPath() gives no path for a runtime
    // folder that others can enter.
    testing::TempDir run("quillmere-recorder-run");
    ::chmod(run.path().c_str(), 0700);
    const auto socket = RecorderInstance::socketPath(harness.root(), run.path().c_str());
    ASSERT_TRUE(socket);

    RecorderInstance first(socket);
    // Holds a reference to the local app pointer. Both instances are declared after app and are
    // destroyed before it, so the callback cannot outlive its target.
    first.onHandOver = [&app] { app->showMainWindow(); };
    ASSERT_EQ(first.start(), RecorderInstance::Role::primary);
    // Uses the same socket as the first, which is what makes it hand over instead of becoming
    // primary.
    RecorderInstance second(socket);
    EXPECT_EQ(second.start(), RecorderInstance::Role::handedOver);
    // The message reaches the first instance through the event loop, so the window cannot be
    // expected right after start().
    testing::pumpEventsUntil([&] { return !openIDs(app->windows()).empty(); });
    EXPECT_EQ(openIDs(app->windows()), std::vector<std::string>{"main"});
}

TEST(RecorderAppRules, EachDataRootHasASocketOfItsOwnInAPrivateRuntimeFolder) {
    testing::TempDir run("quillmere-recorder-run");
    // The two folders differ only in mode, 0755 against 0700, so a different answer for them comes
    // down to their permissions.
    const fs::path open = run.path() / "open";
    const fs::path closed = run.path() / "closed";
    fs::create_directories(open);
    fs::create_directories(closed);
    ::chmod(open.c_str(), 0755);
    ::chmod(closed.c_str(), 0700);

    const auto a = RecorderInstance::socketPath("/data/a", closed.c_str());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->parent_path(), closed);
    // A trailing slash names the same data root and must give the same socket; otherwise two
    // launches on one root could miss each other.
    EXPECT_EQ(RecorderInstance::socketPath("/data/a/", closed.c_str()), a);
    EXPECT_NE(RecorderInstance::socketPath("/data/b", closed.c_str()), a);
    for (const char* folder :
         {"", "relative/run", open.c_str(), (run.path() / "missing").c_str()}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(RecorderInstance::socketPath("/data/a", folder), std::nullopt);
    }
}

TEST(RecorderAppRules, WithoutARuntimeFolderTheSocketLivesInAPrivateTemporaryFolder) {
    // The folder name carries the user id, so several users can share one temporary directory. The
    // planted entries below have to sit at exactly this name to be met.
    const std::string name = "quillmere-" + std::to_string(::getuid());
    {
        testing::TempDir temporary("quillmere-recorder-tmp");
        const auto made = RecorderInstance::fallbackFolder(temporary.path());
        ASSERT_EQ(made, temporary.path() / name);
        // lstat() looks at the entry itself, so a symbolic link would not pass for the folder it
        // points to. The mask 0777 keeps just the permission bits and drops the file type.
        struct stat facts {};
        ASSERT_EQ(::lstat(made->c_str(), &facts), 0);
        EXPECT_EQ(facts.st_mode & 0777, 0700u);
        // The second call meets the folder made by the first and must accept it: a directory with
        // the right owner and mode is reused.
        EXPECT_EQ(RecorderInstance::fallbackFolder(temporary.path()), made) << "found again";
    }
    // What someone else could have put there in advance is never used.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&, const fs::path&)>>>
        planted = {
            {"open folder",
             [](const fs::path&, const fs::path& at) {
                 // The mode is set by a separate chmod, because the one given at creation is
                 // reduced by the process umask.
                 fs::create_directory(at);
                 ::chmod(at.c_str(), 0755);
             }},
            {"private folder of another user",
             [](const fs::path&, const fs::path& at) {
                 fs::create_directory(at);
                 ::chmod(at.c_str(), 0700);
                 // The mode is right and only the owner is wrong, so this case isolates the owner
                 // check. Giving a folder to another user needs root. A failed assertion leaves
                 // just this lambda.
                 ASSERT_EQ(::chown(at.c_str(), ::getuid() + 4242, ::getgid()), 0)
                     << "tests run as root";
             }},
            {"folder of another user open to others",
             [](const fs::path&, const fs::path& at) {
                 fs::create_directory(at);
                 ::chmod(at.c_str(), 0777);
                 ASSERT_EQ(::chown(at.c_str(), ::getuid() + 4242, ::getgid()), 0);
             }},
            {"file", [](const fs::path&, const fs::path& at) { std::ofstream(at) << "x"; }},
            {"link to a private folder",
             [](const fs::path& base, const fs::path& at) {
                 // The target would be accepted if it were at the expected name, so the refusal
                 // must come from the link itself.
                 fs::create_directory(base / "elsewhere");
                 ::chmod((base / "elsewhere").c_str(), 0700);
                 fs::create_directory_symlink(base / "elsewhere", at);
             }},
        };
    for (const auto& [what, plant] : planted) {
        SCOPED_TRACE(what);
        // A new base for each case, so the name is free and holds nothing but what the case
        // plants.
        testing::TempDir temporary("quillmere-recorder-tmp");
        plant(temporary.path(), temporary.path() / name);
        // The answer is no folder at all: the planted entry is neither repaired nor replaced by
        // one under another name.
        EXPECT_EQ(RecorderInstance::fallbackFolder(temporary.path()), std::nullopt);
    }
}

TEST(RecorderAppRules, PolicyIsAccessoryOnlyOutsideAnInstalledCopyWithoutClicks) {
    using P = RecorderApp::ActivationPolicy;
    // The arguments are installed and clicks. All four combinations are listed, and either one
    // being true is enough for regular.
    EXPECT_EQ(RecorderApp::decidePolicy(false, false), P::accessory);
    EXPECT_EQ(RecorderApp::decidePolicy(false, true), P::regular);
    EXPECT_EQ(RecorderApp::decidePolicy(true, false), P::regular);
    EXPECT_EQ(RecorderApp::decidePolicy(true, true), P::regular);
}

TEST(RecorderAppRules, SnapshotNamesChooseAHookAndASelection) {
    using H = RecorderApp::Hook;
    struct Case {
        const char* name;
        H hook;
        std::optional<std::int64_t> selection;
    };
    // The hook depends on the part up to "=", and the selection on the whole rest being a number.
    // "4x" and " 4" therefore still choose conversations but select nothing, -3 is taken as it
    // stands, and twenty nines exceed the 64-bit maximum of 9223372036854775807 and select
    // nothing. Without "=" the name conversations matches no hook.
    const std::vector<Case> cases{
        {"main", H::main, std::nullopt},
        {"conversations=42", H::conversations, 42},
        {"conversations=", H::conversations, std::nullopt},
        {"conversations=abc", H::conversations, std::nullopt},
        {"conversations=4x", H::conversations, std::nullopt},
        {"conversations=4.5", H::conversations, std::nullopt},
        {"conversations= 4", H::conversations, std::nullopt},
        {"conversations=-3", H::conversations, -3},
        {"conversations=99999999999999999999", H::conversations, std::nullopt},
        {"conversations", H::none, std::nullopt},
        {"Main", H::none, std::nullopt},
        {"mainx", H::none, std::nullopt},
        {"speakers", H::none, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both functions get the same name, so a bad number must not cost the hook, and a name
        // without a hook must not yield a selection.
        EXPECT_EQ(RecorderApp::hookOf(c.name), c.hook);
        EXPECT_EQ(RecorderApp::selectionOf(c.name), c.selection);
    }
}

TEST(RecorderAppRules, PageReportNamesTheSelectedPage) {
    // The words are fixed text that a reader of the report can search for. No selected page is
    // written as なし instead of being left blank.
    const std::vector<std::pair<std::optional<RecorderPage>, QString>> cases{
        {RecorderPage::recording, "頁 recording"},         {RecorderPage::pairing, "頁 pairing"},
        {RecorderPage::sendFiles, "頁 sendFiles"},         {RecorderPage::mirror, "頁 mirror"},
        {RecorderPage::notifications, "頁 notifications"}, {std::nullopt, "頁 なし"},
    };
    for (const auto& [page, text] : cases)
        EXPECT_EQ(RecorderApp::pageReport(page), text);
}

TEST(RecorderAppRules, TheProgramEntryStartsTheApplication) {
    using Main = int (*)(int, char**);
    // target() gives a pointer only if the stored callable has exactly this type. A lambda around
    // RecorderApp::main would behave the same but return nullptr here.
    const Main* target = Entry::application().target<Main>();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(*target, &RecorderApp::main);
}

}  // namespace
}  // namespace quillmere
