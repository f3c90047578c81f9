// The program `quillmere` as a user starts it: the screenshot mode, the hand-over of links to a
// running instance, and a start on a real X server.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <xcb/xcb.h>

#include "ProgramRun.hpp"
#include "QuillmereCore/AppPaths.hpp"
#include "QuillmereCore/Product.hpp"
#include "QuillmereCore/Store.hpp"
#include "QuillmereUI/SingleInstance.hpp"
#include "Support/BrowserFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

/// A private home for the program: data root, runtime folder, settings, with a small library.
class ShellProgram : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "home");
        auto store = std::make_shared<Store>(AppPaths(dir / "data"), false);
        ids = seedBrowserLibrary(*store, Date::now());
    }

    std::map<std::string, std::optional<std::string>>
    environment(std::optional<std::string> snapshot) const {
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
        for (auto& [name, value] : extra)
            env[name] = value;
        return std::make_unique<ProgramRun>(quillmereProgram(), arguments, env, dir.path());
    }

    TempDir dir{"quillmere-shell"};
    std::vector<std::int64_t> ids;
};

TEST_F(ShellProgram, MalformedOrUnknownSnapshotRequestsEndWithStatusTwo) {
    const char* values[] = {
        "about", "about:", ":about", "::", ":", "trash:out.png", "Browser=1:out.png"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        auto run = start(value);
        EXPECT_EQ(run->wait(20), 2);
        EXPECT_EQ(run->output(), "");
    }
}

TEST_F(ShellProgram, HelpAndVersionPrintAndEndWithoutStartingAnything) {
    struct Case {
        std::vector<std::string> arguments;
        std::string printed;
    };
    const Case cases[] = {
        {{"--help"}, "使い方: quillmere"},
        {{"-h"}, "使い方: quillmere"},
        {{"quillmere://search?q=a", "--help"}, "--version"},
        {{"--version"}, "Quillmere " + std::string(Product::version) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        // No display at all: the answer needs none.
        auto run = start(std::nullopt, c.arguments, {{"QT_QPA_PLATFORM", "none-such"}});
        EXPECT_EQ(run->wait(20), 0);
        EXPECT_NE(run->output().find(c.printed), std::string::npos) << run->output();
        EXPECT_EQ(run->errors(), "");
    }
    // Nothing was made: no single-instance socket, no library upgrade.
    EXPECT_TRUE(fs::is_empty(dir / "run"));
}

TEST_F(ShellProgram, SnapshotsHaveTheSizeOfTheirView) {
    struct Case {
        std::string kind;
        int width, height;
    };
    const Case cases[] = {
        {"about", 540, 580},    {"report", 560, 720},
        {"bare=", 1500, 900},   {"browser=" + std::to_string(ids.front()), 1500, 900},
        {"detail=x", 900, 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const fs::path output = dir / (c.kind.substr(0, 4) + ".png");
        auto run = start(c.kind + ":" + output.string());
        ASSERT_EQ(run->wait(60), 0) << run->errors();
        EXPECT_EQ(pngSize(output), std::make_pair(c.width, c.height));
    }
}

TEST_F(ShellProgram, SnapshotPathWithAColonIsWrittenWhole) {
    const fs::path output = dir / "a:b.png";
    auto run = start("::about:" + output.string());
    ASSERT_EQ(run->wait(60), 0) << run->errors();
    EXPECT_EQ(pngSize(output), std::make_pair(540, 580));
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(ShellProgram, ClicksAreReportedWithTheBrowserState) {
    const fs::path output = dir / "click.png";
    auto run = start("browser=:" + output.string(), {},
                     {{"QUILLMERE_CLICK", "10,12;20.4,30"}, {"QUILLMERE_CLICK_WAIT", "0.2"}});
    ASSERT_EQ(run->wait(60), 0) << run->errors();
    const std::string errors = run->errors();
    EXPECT_NE(errors.find("click 10,12: 選択 0・期間 all・active "), std::string::npos) << errors;
    EXPECT_NE(errors.find("click 20,30: 選択 0・期間 all・active "), std::string::npos) << errors;
    EXPECT_TRUE(fs::exists(output));
}

TEST_F(ShellProgram, ReportSendWithoutAServiceSaysSoAndFails) {
    auto run = start("report-send:unused");
    EXPECT_EQ(run->wait(60), 1);
    EXPECT_EQ(run->output(), "送れない: 送り先がありません（開発版）\n");
}

TEST_F(ShellProgram, SnapshotBindsNoPortAndLeavesTheRecordingFolderAlone) {
    {
        Store store(AppPaths(dir / "data"), false);
        store.setSettingValue("receive_enabled", "1");
        store.setSettingValue("local_record_consent", "1");
        store.setSettingValue("local_record_on", "1");
    }
    fs::create_directories(dir / "data" / "recording");
    std::ofstream(dir / "data" / "recording" / "left.m4a") << "kept";

    auto run = start("about:" + (dir / "out.png").string());
    // The renderer waits three seconds before its picture: look while the model is up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(run->running()) << run->errors();
    EXPECT_FALSE(listensOnTCP(run->pid()));
    ASSERT_EQ(run->wait(60), 0) << run->errors();
    EXPECT_TRUE(fs::exists(dir / "data" / "recording" / "left.m4a"));
}

TEST_F(ShellProgram, AnEmptySnapshotVariableStartsNormallyAndSIGTERMQuits) {
    auto run = start("");
    EXPECT_FALSE(run->wait(2.5)) << run->errors();
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(20), 0) << run->errors();
}

// Runs the Qt event loop of this process until `done` or the time is up.
template <class Done> bool pumpUntil(Done done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

TEST_F(ShellProgram, ASecondLaunchHandsItsLinkToTheRunningInstanceAndEnds) {
    // This process is the running instance; the program is the second launch.
    SingleInstance instance(SingleInstance::socketPath((dir / "run").c_str()));
    ASSERT_EQ(instance.start({}), SingleInstance::Role::primary);
    std::vector<std::vector<std::string>> received;
    instance.onMessage = [&](const std::vector<std::string>& urls) { received.push_back(urls); };

    auto second = start(std::nullopt, {"quillmere://search?q=%E4%BC%9A%E8%AD%B0"});
    ASSERT_TRUE(pumpUntil([&] { return !second->running(); }, 20000));
    EXPECT_EQ(second->wait(0), 0) << second->errors();
    ASSERT_TRUE(pumpUntil([&] { return !received.empty(); }, 5000));
    EXPECT_EQ(received.front(),
              std::vector<std::string>{"quillmere://search?q=%E4%BC%9A%E8%AD%B0"});

    auto plain = start(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return !plain->running(); }, 20000));
    EXPECT_EQ(plain->wait(0), 0);
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 2; }, 5000));
    EXPECT_TRUE(received.back().empty());
}

TEST_F(ShellProgram, TwoLaunchesMakeOneInstance) {
    auto first = start(std::nullopt);
    const fs::path socket = dir / "run" / "quillmere.socket";
    for (int i = 0; i < 200 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(socket)) << first->errors();
    struct stat facts {};
    ASSERT_EQ(::stat(socket.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 077, 0u) << "the socket is reachable by other users";

    auto second = start(std::nullopt, {"quillmere://open/1"});
    EXPECT_EQ(second->wait(20), 0) << second->errors();
    EXPECT_TRUE(first->running());
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(20), 0) << first->errors();
}

// A private X server on a free display number, ended by its pid.
class XServer {
public:
    XServer(const fs::path& folder) {
        for (int number = 87; number < 140; ++number) {
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
                fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
                continue;
            display = ":" + std::to_string(number);
            run = std::make_unique<ProgramRun>(
                "/usr/bin/Xvfb",
                std::vector<std::string>{display, "-screen", "0", "1600x1000x24", "-nolisten",
                                         "tcp"},
                std::map<std::string, std::optional<std::string>>{}, folder);
            const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
            const fs::path lock = "/tmp/.X" + std::to_string(number) + "-lock";
            // Another test may have taken the same number a moment earlier: the server is ours
            // only when the display's lock file names our server's pid.
            const auto ours = [&] {
                std::ifstream in(lock);
                long pid = 0;
                return fs::exists(socket) && (in >> pid) && pid == run->pid() && run->running();
            };
            for (int i = 0; i < 400 && !ours() && run->running(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (ours())
                return;
            run.reset();
        }
        display.clear();
    }
    ~XServer() {
        if (run) {
            run->signal(SIGTERM);
            run->wait(10);
        }
    }
    bool ok() const { return run != nullptr; }

    std::string display;
    std::unique_ptr<ProgramRun> run;
};

/// The titles of the viewable top-level windows of the display.
std::vector<std::string> shownTitles(const std::string& display) {
    std::vector<std::string> titles;
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return titles;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    auto* tree =
        xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr);
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* attributes = xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, children[i]), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (!viewable)
                continue;
            auto* name =
                xcb_get_property_reply(connection,
                                       xcb_get_property(connection, 0, children[i],
                                                        XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256),
                                       nullptr);
            if (name) {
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
    if (!fs::exists("/usr/bin/Xvfb")) {
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "Xvfb is missing";
        GTEST_SKIP() << "Xvfb is missing";
    }
    XServer server(dir.path());
    ASSERT_TRUE(server.ok());
    auto app = start(std::nullopt, {},
                     {{"QT_QPA_PLATFORM", "xcb"},
                      {"DISPLAY", server.display},
                      {"WAYLAND_DISPLAY", std::nullopt}});
    bool shown = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!shown && std::chrono::steady_clock::now() < deadline && app->running()) {
        for (const auto& title : shownTitles(server.display))
            shown = shown || title == "Quillmere";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(shown) << app->errors();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(20), 0) << app->errors();
}

}  // namespace
}  // namespace quillmere::testing
