// The program `quillmere` as a user starts it: the screenshot mode, the hand-over of links to a
// running instance, and a start on a real X server.

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <xcb/xcb.h>

#include "ProgramRun.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/Product.hpp"
#include "QuillmereUI/SingleInstance.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/BrowserFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/QtWait.hpp"
#include "Support/TempDir.hpp"
#include "Support/VirtualDisplay.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

/// A private home for the program: data root, runtime folder, settings, with a small library.
class ShellProgram : public ::testing::Test {
protected:
    // Prepares everything the program reads before a test starts it. The store is a local, so it
    // goes out of scope when this returns and the program opens the data root by itself.
    void SetUp() override {
        // create_directories leaves the mode to the umask. The chmod after it narrows the folder
        // to its owner, which is what the XDG convention asks of a runtime folder.
        fs::create_directories(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "home");
        auto store = std::make_shared<Store>(AppPaths(dir / "data"), false);
        // The ages of the seeded conversations are counted from the real clock, since the program
        // under test reads that clock too.
        ids = seedBrowserLibrary(*store, Date::now());
    }

    // Builds the settings each launch shares. A value is optional because a variable that is
    // absent and one that is set to an empty text are different cases, and both are tested below.
    std::map<std::string, std::optional<std::string>>
    environment(std::optional<std::string> snapshot) const {
        // All four folders point into the temporary one, so a run touches neither the library nor
        // the settings of the person running the tests. The offscreen platform lets Qt draw
        // without a display.
        return {{"QUILLMERE_HOME", (dir / "data").string()},
                {"XDG_RUNTIME_DIR", (dir / "run").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"HOME", (dir / "home").string()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"QUILLMERE_SNAPSHOT", std::move(snapshot)},
                {"QUILLMERE_CLICK", std::nullopt},
                {"QUILLMERE_SERVICE_URL", std::nullopt}};
    }

    std::unique_ptr<ProgramRun>
    start(std::optional<std::string> snapshot, const std::vector<std::string>& arguments = {},
          std::map<std::string, std::optional<std::string>> extra = {}) {
        auto env = environment(std::move(snapshot));
        // The entries of `extra` are written last and so win over the defaults. A test can replace
        // the platform or take away the runtime folder without building a whole environment.
        for (auto& [name, value] : extra)
            env[name] = value;
        return std::make_unique<ProgramRun>(quillmereProgram(), arguments, env, dir.path());
    }

public:
    /// The program as a user starts it, with `extra` changed in its environment.
    std::unique_ptr<ProgramRun>
    launch(const std::map<std::string, std::optional<std::string>>& extra) {
        // Public because the free function that plays two launches holds only a reference to the
        // fixture, and cannot reach the protected start().
        return start(std::nullopt, {}, extra);
    }

protected:
    // Belongs to the fixture, while the ProgramRun objects are locals of the test bodies. The runs
    // are therefore destroyed before the folder they work in.
    TempDir dir{"quillmere-shell"};
    // The ids of the seeded conversations; the first one serves as the selection in a browser
    // snapshot.
    std::vector<std::int64_t> ids;
};

TEST_F(ShellProgram, MalformedOrUnknownSnapshotRequestsEndWithStatusTwo) {
    // The first five lack a kind, a path or both. "trash:out.png" is well formed but names a kind
    // that is not offered, and "Browser=1:out.png" shows that the case of the letters counts.
    const char* values[] = {
        "about", "about:", ":about", "::", ":", "trash:out.png", "Browser=1:out.png"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        auto run = start(value);
        // wait() gives an optional status, so a program still running after the limit fails this
        // comparison as well: an empty optional is not equal to 2.
        EXPECT_EQ(run->wait(20), 2);
        EXPECT_EQ(run->output(), "");
    }
}

TEST_F(ShellProgram, HelpAndVersionPrintAndEndWithoutStartingAnything) {
    struct Case {
        std::vector<std::string> arguments;
        std::string printed;
    };
    // The third case puts a link before the option. It looks for "--version" in the output, a word
    // of the usage text, so the help must win over the link.
    const Case cases[] = {
        {{"--help"}, "使い方: quillmere"},
        {{"-h"}, "使い方: quillmere"},
        {{"quillmere://search?q=a", "--help"}, "--version"},
        {{"--version"}, "Quillmere " + std::string(Product::version) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quillmere::testing::lastItem(c.arguments));
        // No display at all: the answer needs none.
        auto run = start(std::nullopt, c.arguments, {{"QT_QPA_PLATFORM", "none-such"}});
        // Qt aborts when it is asked for a platform plugin that does not exist. Status 0 therefore
        // shows that the answer was given before a GUI application was created.
        EXPECT_EQ(run->wait(20), 0);
        EXPECT_NE(run->output().find(c.printed), std::string::npos) << run->output();
        EXPECT_EQ(run->errors(), "");
    }
    // Nothing was made: no single-instance socket, no library upgrade.
    EXPECT_TRUE(fs::is_empty(dir / "run"));
}

TEST_F(ShellProgram, WithoutADesktopSessionItSaysSoInOneLineAndEnds) {
    auto run = start(std::nullopt, {},
                     {{"QT_QPA_PLATFORM", std::nullopt},
                      {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt}});
    const auto status = run->wait(60);
    // The status is read through the optional on the next line, so a run that did not end in time
    // has to stop the test here.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << run->errors();
    const std::string errors = run->errors();
    // The checks together fix the form of the message: the program's own prefix, the name of a
    // variable the user can act on, one line break and so one line, and none of Qt's own wording.
    EXPECT_TRUE(errors.starts_with("quillmere: ")) << errors;
    EXPECT_NE(errors.find("WAYLAND_DISPLAY"), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(errors.find("Qt"), std::string::npos) << errors;
    EXPECT_EQ(run->output(), "");
    // Nothing was made: no single-instance socket, no library upgrade.
    EXPECT_TRUE(fs::is_empty(dir / "run"));
}

TEST_F(ShellProgram, ADisplayThatDoesNotAnswerIsSaidInOneLineBeforeQtStarts) {
    // The name is asked for rather than written down, because a fixed display number could belong
    // to a server running on this machine.
    const std::string display = VirtualDisplay::absentName();
    SCOPED_TRACE(display);
    auto run = start(std::nullopt, {},
                     {{"QT_QPA_PLATFORM", std::nullopt},
                      {"DISPLAY", display},
                      {"WAYLAND_DISPLAY", std::nullopt}});
    const auto status = run->wait(60);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << run->errors();
    const std::string errors = run->errors();
    EXPECT_TRUE(errors.starts_with("quillmere: ")) << errors;
    EXPECT_NE(errors.find("「" + display + "」"), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(errors.find("Qt"), std::string::npos) << errors;
    // Qt's own complaint about a failed platform names both "Qt" and "xcb". Finding neither word
    // shows that the connection was tried before Qt had a chance to report it.
    EXPECT_EQ(errors.find("xcb"), std::string::npos) << errors;
    // Nothing was made.
    EXPECT_TRUE(fs::is_empty(dir / "run"));
}

TEST_F(ShellProgram, UnknownOptionsAreRefusedInWordsAndQtsOwnAreTaken) {
    struct Case {
        std::vector<std::string> arguments;
        std::string refused;  // empty: the program starts
    };
    // The last case is an option of Qt itself, which QGuiApplication takes out of the argument
    // list. The check for unknown options must let it through.
    const Case cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"-x"}, "-x"},
        {{"quillmere://search?q=a", "--frobnicate"}, "--frobnicate"},
        {{"-platform", "offscreen"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quillmere::testing::lastItem(c.arguments));
        const fs::path output = dir / "about.png";
        // The cases share one path. Without the removal, a picture left by one case would decide
        // the existence checks of the next.
        fs::remove(output);
        // A snapshot is asked for in each case, so an accepted option leads to a program that
        // draws its picture and ends by itself, with no signal needed.
        auto run = start("about:" + output.string(), c.arguments);
        if (c.refused.empty()) {
            EXPECT_EQ(run->wait(60), 0) << run->errors();
            EXPECT_TRUE(fs::exists(output));
            continue;
        }
        EXPECT_EQ(run->wait(60), 2);
        // The whole text is compared, not a part of it: the refused word is quoted, the way to the
        // help follows, and nothing else may stand on the error output.
        EXPECT_EQ(run->errors(), "quillmere: 「" + c.refused +
                                     "」という指定はありません。使い方は quillmere --help "
                                     "で出ます\n");
        EXPECT_EQ(run->output(), "");
        EXPECT_FALSE(fs::exists(output));
    }
}

TEST_F(ShellProgram, SnapshotsHaveTheSizeOfTheirView) {
    struct Case {
        std::string kind;
        int width, height;
    };
    // The kinds ending in "=" carry an argument, which may be empty, as in "bare=". The size
    // depends on the kind and not on the argument: both browser forms give 1500 by 900.
    const Case cases[] = {
        {"about", 540, 580},
        {"report", 560, 720},
        {"bare=", 1500, 900},
        {"browser=" + std::to_string(quillmere::testing::item(ids, 0)), 1500, 900},
        {"detail=x", 900, 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Four letters are enough to keep the names apart and leave "=" and the id out of them:
        // "browser=12" becomes "brow.png" and "bare=" becomes "bare.png".
        const fs::path output = dir / (c.kind.substr(0, 4) + ".png");
        auto run = start(c.kind + ":" + output.string());
        ASSERT_EQ(run->wait(60), 0) << run->errors();
        EXPECT_EQ(pngSize(output), std::make_pair(c.width, c.height));
    }
}

TEST_F(ShellProgram, SnapshotPathWithAColonIsWrittenWhole) {
    const fs::path output = dir / "a:b.png";
    // With the leading "::" the kind runs to the next colon and the rest is the path, so
    // "::about:/t/a:b.png" gives "about" and "/t/a:b.png".
    auto run = start("::about:" + output.string());
    ASSERT_EQ(run->wait(60), 0) << run->errors();
    EXPECT_EQ(pngSize(output), std::make_pair(540, 580));
    // A path cut at its own colon would have left the picture under the name "a".
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(ShellProgram, ClicksAreReportedWithTheBrowserState) {
    const fs::path output = dir / "click.png";
    // Two points separated by a semicolon. The second has a fraction, 20.4, and is expected back
    // as 20 in the report.
    auto run = start("browser=:" + output.string(), {},
                     {{"QUILLMERE_CLICK", "10,12;20.4,30"}, {"QUILLMERE_CLICK_WAIT", "0.2"}});
    ASSERT_EQ(run->wait(60), 0) << run->errors();
    const std::string errors = run->errors();
    // The text looked for ends after "active ", so either value passes: whether a window becomes
    // active is up to the platform, not to the click.
    EXPECT_NE(errors.find("click 10,12: 選択 0・期間 all・active "), std::string::npos) << errors;
    EXPECT_NE(errors.find("click 20,30: 選択 0・期間 all・active "), std::string::npos) << errors;
    EXPECT_TRUE(fs::exists(output));
}

TEST_F(ShellProgram, ReportSendWithoutAServiceSaysSoAndFails) {
    // The request needs something after the colon to be well formed, although this kind draws no
    // picture. The fixture gives no service address, hence status 1 and the reason on the standard
    // output.
    auto run = start("report-send:unused");
    EXPECT_EQ(run->wait(60), 1);
    EXPECT_EQ(run->output(), "送れない: 送り先がありません（開発版）\n");
}

TEST_F(ShellProgram, SnapshotBindsNoPortAndLeavesTheRecordingFolderAlone) {
    {
        // The inner block closes this store before the program opens the same data root. The three
        // settings turn receiving and recording on, so a snapshot that ignored its own mode would
        // have something to start.
        Store store(AppPaths(dir / "data"), false);
        store.setSettingValue("receive_enabled", "1");
        store.setSettingValue("local_record_consent", "1");
        store.setSettingValue("local_record_on", "1");
    }
    fs::create_directories(dir / "data" / "recording");
    // The temporary stream is destroyed at the end of the statement, which writes the text out
    // before the program starts.
    std::ofstream(dir / "data" / "recording" / "left.m4a") << "kept";

    auto run = start("about:" + (dir / "out.png").string());
    // Looked at for as long as the program runs, up to the picture it writes at the end (the
    // renderer waits three seconds for it, with the model up).
    bool listened = false;
    int looks = 0;
    while (run->running()) {
        listened = listened || listensOnTCP(run->pid());
        ++looks;
        // Doubles as the pause between two looks: it returns after a twentieth of a second, or
        // sooner once the program has ended.
        run->wait(0.05);
    }
    ASSERT_EQ(run->wait(60), 0) << run->errors();
    EXPECT_TRUE(fs::exists(dir / "out.png"));
    // Guards against an empty proof. A program that ended at once would leave `listened` false
    // without having been looked at.
    EXPECT_GT(looks, 1);
    EXPECT_FALSE(listened);
    EXPECT_TRUE(fs::exists(dir / "data" / "recording" / "left.m4a"));
}

TEST_F(ShellProgram, AnEmptySnapshotVariableStartsNormallyAndSIGTERMQuits) {
    // An empty text differs from an absent variable, yet must not count as a malformed request,
    // which would end with status 2.
    auto run = start("");
    // Started normally: it is the running instance, which answers on its socket.
    const fs::path socket = quillmere::testing::item(
        SingleInstance::socketPaths("quillmere", dir / "data", {dir / "run"}), 0);
    // The wait also ends when the program does, so a failed start is reported at once with its
    // error output instead of after the full limit.
    EXPECT_TRUE(waitUntil([&] { return fs::exists(socket) || !run->running(); }));
    EXPECT_TRUE(fs::exists(socket)) << run->errors();
    EXPECT_TRUE(run->running()) << run->errors();
    run->signal(SIGTERM);
    // By default SIGTERM kills a process without an exit status of its own. Status 0 shows that
    // the program caught the signal and left through its normal end.
    EXPECT_EQ(run->wait(20), 0) << run->errors();
}

TEST_F(ShellProgram, ASecondLaunchHandsItsLinkToTheRunningInstanceAndEnds) {
    // This process is the running instance; the program is the second launch.
    SingleInstance instance(SingleInstance::socketPaths("quillmere", dir / "data", {dir / "run"}));
    // Must come before the program is started, or the program would find nobody on the socket and
    // become the running instance itself.
    ASSERT_EQ(instance.start({}), SingleInstance::Role::primary);
    std::vector<std::vector<std::string>> received;
    instance.onMessage = [&](const std::vector<std::string>& urls) { received.push_back(urls); };

    auto second = start(std::nullopt, {"quillmere://search?q=%E4%BC%9A%E8%AD%B0"});
    // The events have to be pumped while waiting. The instance lives in this process and answers
    // from its event loop, so a plain blocking wait would leave the second launch without a reply.
    ASSERT_TRUE(pumpEventsUntil([&] { return !second->running(); }, std::chrono::seconds(20)));
    EXPECT_EQ(second->wait(0), 0) << second->errors();
    // The sender may be gone before its message has been handled here, so the events are pumped
    // once more until it arrives.
    ASSERT_TRUE(pumpEventsUntil([&] { return !received.empty(); }));
    // The link arrives percent-encoded, just as it was typed; decoding it is not part of the
    // hand-over.
    EXPECT_EQ(received.front(),
              std::vector<std::string>{"quillmere://search?q=%E4%BC%9A%E8%AD%B0"});

    auto plain = start(std::nullopt);
    ASSERT_TRUE(pumpEventsUntil([&] { return !plain->running(); }, std::chrono::seconds(20)));
    EXPECT_EQ(plain->wait(0), 0);
    ASSERT_TRUE(pumpEventsUntil([&] { return received.size() == 2; }));
    // A launch without a link still reports itself, with an empty list. The running instance can
    // so tell that the user started the program again.
    EXPECT_TRUE(received.back().empty());
}

TEST_F(ShellProgram, TwoLaunchesMakeOneInstance) {
    auto first = start(std::nullopt);
    const fs::path socket = quillmere::testing::item(
        SingleInstance::socketPaths("quillmere", dir / "data", {dir / "run"}), 0);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(socket); })) << first->errors();
    struct stat facts {};
    ASSERT_EQ(::stat(socket.c_str(), &facts), 0);
    // The mask keeps the bits of the group and of others. Mode 0600 gives 0, while 0755 would give
    // 055 and fail.
    EXPECT_EQ(facts.st_mode & 077, 0u) << "the socket is reachable by other users";

    auto second = start(std::nullopt, {"quillmere://open/1"});
    // A blocking wait is fine in this test, because the first instance is a process of its own and
    // answers without help from this one.
    EXPECT_EQ(second->wait(20), 0) << second->errors();
    EXPECT_TRUE(first->running());
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(20), 0) << first->errors();
}

/// Two launches of the program on one data root in a session without a runtime folder (a login
/// over ssh, a user service), the second through `secondRoot`: the second hands over and ends,
/// records nothing, and the first one's open chunk reaches the library whole at SIGTERM.
void secondLaunchLeavesTheFirstsRecordingWhole(ShellProgram& test, const fs::path& dir,
                                               const fs::path& secondRoot) {
    {
        Store store(AppPaths(dir / "data"), false);
        store.setSettingValue("local_record_consent", "1");
        store.setSettingValue("local_record_on", "1");
    }
    const fs::path input = dir / "tone.wav";
    writeWav(input, tone(90, 16000, 440, 0.3f), 16000, 1);
    // The absent runtime folder overrides the one the fixture sets, so the two launches must find
    // each other by way of the data root.
    const std::map<std::string, std::optional<std::string>> session = {
        {"XDG_RUNTIME_DIR", std::nullopt}, {"QUILLMERE_RECORDER_INPUT", input.string()}};
    const fs::path working = dir / "data" / "recording";
    const auto openChunks = [&] {
        std::vector<fs::path> chunks;
        std::error_code ec;
        // With an error code the iterator does not throw for a folder that is not there yet; the
        // loop then has nothing to visit and the list is empty. That is a normal result while the
        // first launch is coming up.
        for (const auto& entry : fs::directory_iterator(working, ec))
            if (entry.path().extension() == ".m4a")
                chunks.push_back(entry.path());
        return chunks;
    };

    auto first = test.launch(session);
    // Some seconds of the tone are in the open chunk.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<fs::path> open;
    while (std::chrono::steady_clock::now() < deadline) {
        open = openChunks();
        std::error_code ec;
        // On failure file_size returns the largest value of its type, which would pass the test
        // for 16384 bytes. The error code, read after the call, rules that out.
        if (open.size() == 1 && fs::file_size(open[0], ec) > 16 * 1024 && !ec)
            break;
        // Stops the polling as soon as the program is gone, so that its error output is shown
        // rather than a timeout.
        ASSERT_TRUE(first->running()) << first->errors();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(open.size(), 1u) << first->errors();

    auto secondSession = session;
    // The second launch differs only in how it spells the data root; the recorder input and the
    // lack of a runtime folder stay the same.
    secondSession["QUILLMERE_HOME"] = secondRoot.string();
    auto second = test.launch(secondSession);
    EXPECT_EQ(second->wait(30), 0) << second->errors();
    // The paths are compared, so a chunk added beside the first fails, and so does one put in its
    // place.
    EXPECT_EQ(openChunks(), open) << "the second launch recorded beside the first";
    ASSERT_TRUE(first->running()) << first->errors();

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(30), 0) << first->errors();
    // Opened only after the first launch has ended, when the chunk it closed at SIGTERM must
    // already be in the library.
    Store store(AppPaths(dir / "data"), false);
    const auto rows = store.db.query("SELECT duration FROM chunks");
    ASSERT_EQ(rows.size(), 1u);
    // A row without a duration counts as 0 and fails, just as a chunk cut down to almost nothing
    // would.
    EXPECT_GT(rows[0].double_("duration").value_or(0), 1.0);
    EXPECT_TRUE(openChunks().empty());
}

TEST_F(ShellProgram, ASecondLaunchWithoutARuntimeFolderHandsOverAndKeepsTheFirstsChunk) {
    secondLaunchLeavesTheFirstsRecordingWhole(*this, dir.path(), dir / "data");
}

TEST_F(ShellProgram, ASecondLaunchThroughALinkToTheDataRootIsTheSameInstance) {
    // The path through the link is a different text for the same folder, so the two launches can
    // only meet if the folder itself decides, not its spelling.
    fs::create_directory_symlink(dir / "data", dir / "link");
    secondLaunchLeavesTheFirstsRecordingWhole(*this, dir.path(), dir / "link");
}

/// The titles of the viewable top-level windows of the display.
std::vector<std::string> shownTitles(const std::string& display) {
    std::vector<std::string> titles;
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect hands back an object even when it fails, so the error has to be asked for, and
    // the object still has to be released with xcb_disconnect.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return titles;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    auto* tree =
        xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr);
    if (tree) {
        // The pointer leads into the reply's own memory, so the tree may be freed only after the
        // loop.
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes = xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, children[i]), nullptr);
            // A window can vanish between the listing and this question. The reply is then null
            // and the window counts as not shown.
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (!viewable)
                continue;
            // The length is given in units of four bytes, so up to 1024 bytes of the title are
            // read.
            auto* name =
                xcb_get_property_reply(connection,
                                       xcb_get_property(connection, 0, children[i],
                                                        XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256),
                                       nullptr);
            if (name) {
                // The property value has no closing zero, which is why its length is passed along.
                titles.emplace_back(static_cast<const char*>(xcb_get_property_value(name)),
                                    xcb_get_property_value_length(name));
                std::free(name);
            }
        }
        std::free(tree);
    }
    xcb_disconnect(connection);
    return titles;
}

TEST_F(ShellProgram, OnADisplayTheMainWindowShowsAndSIGTERMQuitsCleanly) {
    if (!VirtualDisplay::available()) {
        // On a build server the lack of Xvfb is a failure, so the test cannot drop out unnoticed.
        // On a developer's machine it is only skipped.
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "Xvfb is missing";
        GTEST_SKIP() << "Xvfb is missing";
    }
    // Kept for the whole test, on a number no other server can hold.
    VirtualDisplay server;
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    auto app = start(std::nullopt, {},
                     {{"QT_QPA_PLATFORM", "xcb"},
                      {"DISPLAY", server.name()},
                      {"WAYLAND_DISPLAY", std::nullopt}});
    std::vector<std::string> titles;
    // A loaded machine may take long to start a program on a fresh server: the wait ends when
    // the window shows or the program ends, with a ceiling only against a hang.
    const bool shown = waitUntil(
        [&] {
            // Kept outside the lambda, so the result of the last look is still there for the
            // checks and the message below.
            titles = shownTitles(server.name());
            return std::find(titles.begin(), titles.end(), "Quillmere") != titles.end() ||
                   !app->running();
        },
        std::chrono::seconds(180));
    // The wait also succeeds when the program ends early, hence the second condition.
    EXPECT_TRUE(shown && app->running()) << app->errors();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Quillmere"), titles.end())
        << titles.size() << " windows shown; " << app->errors();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(120), 0) << app->errors();
}

}  // namespace
}  // namespace quillmere::testing
