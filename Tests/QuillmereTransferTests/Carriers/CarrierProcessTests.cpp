#include "QuillmereTransfer/Carriers/CarrierProcess.hpp"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Support/TempDir.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using Event = CarrierProcess::Event;
using testing::ScopedEnv;
using testing::TempDir;

/// Collects the events of one run and lets a test wait for them. Every copy of the handler holds
/// a token; once the carrier is gone and its threads have ended, the last copy goes and the token
/// with it: from then on no event can come, so the log is final.
class EventLog {
public:
    CarrierProcess::Handler handler() {
        return [this, token = token_](const Event& e) {
            std::lock_guard guard(lock_);
            events_.push_back(e);
            changed_.notify_all();
        };
    }
    /// Waits until an `exited` event has arrived.
    std::vector<Event> untilExited(std::chrono::milliseconds limit = testing::waitDeadline) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, limit, [&] { return hasExited(); });
        return events_;
    }
    /// Waits until no copy of the handler is held any more (the carrier that had it is gone and
    /// its threads have ended); whether that came within the deadline.
    bool released() {
        const std::weak_ptr<int> watched = token_;
        token_.reset();
        return testing::waitUntil([&] { return watched.expired(); });
    }
    /// Whatever came before: at most one `exited` event, and nothing after it. Checked once the
    /// log is final, when the carrier (declared after the log) is gone.
    ~EventLog() {
        EXPECT_TRUE(released()) << "a carrier's thread still holds its handler";
        std::lock_guard guard(lock_);
        for (std::size_t i = 0; i < events_.size(); ++i)
            if (events_[i].kind == Event::Kind::exited) {
                EXPECT_EQ(i + 1, events_.size()) << "events after the first exit";
            }
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return events_.size() >= count; });
    }
    std::vector<Event> events() {
        std::lock_guard guard(lock_);
        return events_;
    }

private:
    bool hasExited() const {
        for (const auto& e : events_)
            if (e.kind == Event::Kind::exited)
                return true;
        return false;
    }
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

std::filesystem::path writeScript(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

bool waitForFile(const std::filesystem::path& path) {
    return testing::waitUntil([&] { return std::filesystem::exists(path); });
}

/// The coarse wall clock the kernel stamps files with, so that a file written after this moment
/// never carries an earlier time.
timespec fileClockNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool writtenBefore(const std::filesystem::path& path, const timespec& moment) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    const auto& m = info.st_mtim;
    return m.tv_sec < moment.tv_sec || (m.tv_sec == moment.tv_sec && m.tv_nsec < moment.tv_nsec);
}

TEST(CarrierProcessTests, ParsesEachEventLine) {
    struct Case {
        std::string line;
        std::optional<Event> expected;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"[]", std::nullopt},
        {"not json", std::nullopt},
        {R"({"event":"hello"})", std::nullopt},
        {R"({"event":5})", std::nullopt},
        {R"({"port":8124})", std::nullopt},
        {R"({"event":"Ready"})", std::nullopt},
        {R"({"event":"ready"})", Event::ready({})},
        {"{\"event\":\"ready\"}\r", Event::ready({})},
        {R"({"event":"ready","port":8124,"host":"a"})",
         Event::ready({{"port", "8124"}, {"host", "a"}})},
        {R"({"event":"ready","node":null,"ok":true,"off":false,"x":1.5,"y":2.0,"n":-3})",
         Event::ready({{"ok", "true"}, {"off", "false"}, {"x", "1.5"}, {"y", "2"}, {"n", "-3"}})},
        {R"({"event":"error"})", Event::error("不明なエラー")},
        {R"({"event":"error","message":5})", Event::error("不明なエラー")},
        {R"({"event":"error","message":"止まりました"})", Event::error("止まりました")},
        {R"({"event":"approval","url":"x"})", Event::approval()},
        {R"({"event":"login","url":"https://login.example.com/a/b"})",
         Event::login("https://login.example.com/a/b")},
        {R"({"event":"login"})", std::nullopt},
        {R"({"event":"login","url":7})", std::nullopt},
        {R"({"event":"login","url":""})", std::nullopt},
        {R"({"event":"login","url":"http://exa mple.com"})", std::nullopt},
        {R"({"event":"peers"})", Event::peers({})},
        {R"({"event":"peers","peers":[1]})", Event::peers({})},
        {R"({"event":"peers","peers":{"name":"a"}})", Event::peers({})},
        {R"({"event":"peers","peers":[{"name":"a","online":false,"host":"h"},{"name":"b","x":null}]})",
         Event::peers({{{"name", "a"}, {"online", "false"}, {"host", "h"}}, {{"name", "b"}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(CarrierProcess::parse(c.line), c.expected);
    }
}

class CarrierRunTests : public ::testing::Test {
protected:
    TempDir dir{"quillmere-carrier"};
};

TEST_F(CarrierRunTests, SplitsLinesAcrossReadsAndReportsOneExitAfterThem) {
    // One line in three writes, then two lines in one write, then a last line without newline.
    const auto script = writeScript(dir / "qm-fake", R"(
printf '{"event":"rea'
sleep 0.1
printf 'dy","port":81'
sleep 0.1
printf '24}\n'
sleep 0.1
printf '{"event":"approval"}\n{"event":"error","message":"m"}\n'
printf '{"event":"approval"}'
exit 0)");
    EventLog log;
    CarrierProcess carrier(script, {"dial"});
    carrier.start(log.handler());
    const auto events = log.untilExited();
    const std::vector<Event> expected = {Event::ready({{"port", "8124"}}), Event::approval(),
                                         Event::error("m"), Event::exited(0)};
    EXPECT_EQ(events, expected);
    EXPECT_FALSE(carrier.isRunning());
}

TEST_F(CarrierRunTests, ChildThatEndsAtOnceYieldsOnlyItsExitCode) {
    const auto script = writeScript(dir / "qm-fake", "exit 7");
    EventLog log;
    CarrierProcess carrier(script, {});
    EXPECT_FALSE(carrier.isRunning());
    carrier.start(log.handler());
    EXPECT_EQ(log.untilExited(), std::vector<Event>{Event::exited(7)});
    EXPECT_FALSE(carrier.isRunning());
    carrier.stop();  // nothing to stop any more
    EXPECT_EQ(log.events(), std::vector<Event>{Event::exited(7)});
}

TEST_F(CarrierRunTests, PassesArgumentsWithLifelineAndExtraEnvironment) {
    const auto out = dir / "args.txt";
    const auto script =
        writeScript(dir / "qm-fake", "printf '%s|' \"$@\" > \"$OUT\"\n"
                                     "printf '%s|%s' \"$TS_AUTHKEY\" \"$HOME\" >> \"$OUT\"");
    ScopedEnv home("HOME", "/home/inherited");
    ScopedEnv key("TS_AUTHKEY", "old");
    EventLog log;
    CarrierProcess carrier(script, {"serve", "--dir", "/a b"},
                           {{"OUT", out.string()}, {"TS_AUTHKEY", "tskey-1"}});
    carrier.start(log.handler());
    log.untilExited();
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "serve|--dir|/a b|--lifeline|tskey-1|/home/inherited");
}

TEST_F(CarrierRunTests, StopEndsTheChildWithSignal15) {
    const auto script = writeScript(dir / "qm-fake", "echo '{\"event\":\"ready\"}'\nexec sleep 30");
    EventLog log;
    CarrierProcess carrier(script, {});
    carrier.start(log.handler());
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_TRUE(carrier.isRunning());
    carrier.stop();
    const std::vector<Event> expected = {Event::ready({}), Event::exited(15)};
    EXPECT_EQ(log.untilExited(), expected);
    EXPECT_FALSE(carrier.isRunning());
}

TEST_F(CarrierRunTests, ChildEndsWhenTheLifelineCloses) {
    // Two carriers at once: the second must not hold a copy of the first one's life-line.
    const auto first = dir / "first.gone";
    const auto second = dir / "second.gone";
    const auto script = writeScript(dir / "qm-fake", "cat > /dev/null\ntouch \"$GONE\"");
    auto one = std::make_unique<CarrierProcess>(
        script, std::vector<std::string>{},
        std::map<std::string, std::string>{{"GONE", first.string()}});
    auto two = std::make_unique<CarrierProcess>(
        script, std::vector<std::string>{},
        std::map<std::string, std::string>{{"GONE", second.string()}});
    EventLog log;
    one->start(log.handler());
    two->start([](const Event&) {});
    EXPECT_TRUE(one->isRunning());

    // A child that ended before its life-line closed would have stamped its file before this.
    const auto closed = fileClockNow();
    one.reset();
    ASSERT_TRUE(waitForFile(first));
    EXPECT_FALSE(writtenBefore(first, closed));
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_TRUE(two->isRunning());
    const auto secondClosed = fileClockNow();
    two.reset();
    ASSERT_TRUE(waitForFile(second));
    EXPECT_FALSE(writtenBefore(second, secondClosed));
    // A destroyed object reports nothing more, to the moment its threads let go of the handler.
    ASSERT_TRUE(log.released());
    EXPECT_TRUE(log.events().empty());
}

TEST_F(CarrierRunTests, LaunchFailureIsThrownAndNoEventFollows) {
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    for (const auto& path : {dir / "missing", dir / "not-executable"}) {
        EventLog log;
        {
            CarrierProcess carrier(path, {});
            EXPECT_THROW(carrier.start(log.handler()), std::system_error);
            EXPECT_FALSE(carrier.isRunning());
        }
        ASSERT_TRUE(log.released());
        EXPECT_TRUE(log.events().empty());
    }
}

TEST_F(CarrierRunTests, StartsOnlyOnce) {
    const auto script = writeScript(dir / "qm-fake", "exit 0");
    EventLog log;
    CarrierProcess carrier(script, {});
    carrier.start(log.handler());
    EXPECT_THROW(carrier.start(log.handler()), std::logic_error);
    EXPECT_EQ(log.untilExited(), std::vector<Event>{Event::exited(0)});
}

TEST_F(CarrierRunTests, LocatesThroughTheVariableThenBesideTheExecutable) {
    const auto helpers = dir / "helpers";
    std::filesystem::create_directories(helpers);
    writeScript(helpers / "qm-overlay", "exit 0");
    std::ofstream(helpers / "qm-direct") << "not executable";
    std::filesystem::create_directories(helpers / "qm-folder");

    {
        ScopedEnv env("QUILLMERE_CARRIERS", helpers.c_str());
        EXPECT_EQ(CarrierProcess::locate("qm-overlay"), helpers / "qm-overlay");
        EXPECT_EQ(CarrierProcess::locate("qm-direct"), std::nullopt);
        EXPECT_EQ(CarrierProcess::locate("qm-folder"), std::nullopt);
        EXPECT_EQ(CarrierProcess::locate("../helpers/qm-overlay"), std::nullopt);
    }

    // Beside the running executable (this test program), also when the variable is empty.
    const auto own = executableFolder();
    ASSERT_TRUE(own);
    const std::string name = "qm-carrier-test-" + std::to_string(::getpid());
    const auto beside = *own / name;
    writeScript(beside, "exit 0");
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove(path); }
    } remove{beside};
    for (const char* value : {"", static_cast<const char*>(nullptr)}) {
        ScopedEnv env("QUILLMERE_CARRIERS", value);
        EXPECT_EQ(CarrierProcess::locate(name), beside);
    }
    // The variable's folder comes first.
    writeScript(helpers / name, "exit 0");
    ScopedEnv env("QUILLMERE_CARRIERS", helpers.c_str());
    EXPECT_EQ(CarrierProcess::locate(name), helpers / name);
}

TEST_F(CarrierRunTests, HelpersFolderComesBeforeTheExecutablesOwnFolder) {
    const auto own = executableFolder();
    ASSERT_TRUE(own);
    const auto installed = own->parent_path() / "Helpers";
    const bool hadFolder = std::filesystem::exists(installed);
    std::filesystem::create_directories(installed);
    const std::string name = "qm-carrier-helpers-" + std::to_string(::getpid());
    struct Remove {
        std::vector<std::filesystem::path> paths;
        ~Remove() {
            for (const auto& p : paths)
                std::filesystem::remove(p);
        }
    } remove{{installed / name, *own / name}};
    if (!hadFolder)
        remove.paths.push_back(installed);
    writeScript(installed / name, "exit 0");
    writeScript(*own / name, "exit 0");

    for (const char* value : {"", static_cast<const char*>(nullptr)}) {
        ScopedEnv env("QUILLMERE_CARRIERS", value);
        EXPECT_EQ(CarrierProcess::locate(name), installed / name);
    }
    // The variable's folder still comes first.
    const auto chosen = dir / "chosen";
    std::filesystem::create_directories(chosen);
    writeScript(chosen / name, "exit 0");
    ScopedEnv env("QUILLMERE_CARRIERS", chosen.c_str());
    EXPECT_EQ(CarrierProcess::locate(name), chosen / name);
}

TEST_F(CarrierRunTests, ExecutableFolderIsNotTheWorkingFolder) {
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const auto own = executableFolder();
    std::filesystem::current_path(before);
    ASSERT_TRUE(own);
    EXPECT_NE(*own, dir.path());
    EXPECT_TRUE(std::filesystem::exists(*own / "QuillmereTransferTests"));
}

}  // namespace
}  // namespace quillmere
