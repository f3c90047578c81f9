#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FakeLibrary.hpp"
#include "LibraryProcess.hpp"
#include "QuillmereSender/Sender.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::FakeLibrary;
using testing::LoopbackServer;
using testing::TempDir;

/// A recorder process on a data root, ended by its pid with SIGKILL unless it ended itself.
class RecorderProcess {
public:
    explicit RecorderProcess(const fs::path& root, int cycles = 1000) {
        const std::string program = QUILLMERE_SENDER_PROGRAM;
        const std::string rootText = root.string();
        const std::string cyclesText = std::to_string(cycles);
        std::vector<char*> argv{const_cast<char*>(program.c_str()),
                                const_cast<char*>(rootText.c_str()),
                                const_cast<char*>(cyclesText.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    RecorderProcess(const RecorderProcess&) = delete;
    RecorderProcess& operator=(const RecorderProcess&) = delete;
    ~RecorderProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

    /// Kills the process; true when it was still running then.
    bool kill() {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    /// The exit status once the process has ended, within `limit`.
    std::optional<int> wait(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SenderFaultTests : public ::testing::Test {
protected:
    TempDir root{"quillmere-recorder-fault"};
    FakeLibrary library;
    std::optional<Identity> recorder;
    int made = 0;

    void SetUp() override {
        Sender sender(AppPaths(root.path()), "録音機");
        recorder = sender.identity();
        library.receiver.approve(recorder->card());
        sender.setTarget(SenderTarget{library.url(), library.card()});
        fs::create_directories(root / "recording");
    }

    /// Leaves chunk files as capture would; each one's content names it.
    void record(int count) {
        for (int i = 0; i < count; ++i, ++made) {
            char name[32];
            std::snprintf(name, sizeof name, "%06d.m4a", made);
            std::ofstream(root / "recording" / name, std::ios::binary) << "chunk-" << made;
        }
    }

    struct Places {
        std::map<std::string, int> recording, outbox, library;
    };
    Places places() {
        Places p;
        for (const auto& entry : fs::directory_iterator(root / "recording"))
            ++p.recording[readText(entry.path())];
        // Opening the outbox does what the next start of the recorder does.
        ChunkOutbox outbox(root.path());
        for (const auto& item : outbox.items())
            ++p.outbox[readText(item.audio)];
        for (const auto& [name, opened] : library.inbox(recorder.value()))
            ++p.library[textOf(opened.payload)];
        return p;
    }
};

TEST_F(SenderFaultTests, RecorderKilledAtRandomMomentsOfACycleLosesAndDoublesNoChunk) {
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Small pauses in the library's answers spread the kills over every step of a cycle.
    std::mt19937 pauses(seed + 1);  // used on the server's thread only
    library.setIntercept(
        [&](const LoopbackServer::Request&) -> std::optional<LoopbackServer::Reply> {
            std::this_thread::sleep_for(std::chrono::microseconds(pauses() % 4000));
            return std::nullopt;
        });

    constexpr int trials = 40;
    int killedRunning = 0;
    std::uniform_int_distribution<int> delay(0, 60);
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        record(3);
        const int ms = delay(random);
        const auto before = library.requests().size();
        RecorderProcess process(root.path());
        ASSERT_TRUE(process.started());
        // The kill comes at a random moment after the first request of the process's cycles.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (library.requests().size() == before && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (process.kill())
            ++killedRunning;

        const auto p = places();
        for (int n = 0; n < made; ++n) {
            const std::string chunk = "chunk-" + std::to_string(n);
            const int queued = p.recording.count(chunk) ? p.recording.at(chunk) : 0;
            const int outbox = p.outbox.count(chunk) ? p.outbox.at(chunk) : 0;
            const int taken = p.library.count(chunk) ? p.library.at(chunk) : 0;
            EXPECT_LE(queued + outbox, 1) << chunk;
            EXPECT_LE(taken, 1) << chunk << " doubled";
            EXPECT_GE(queued + outbox + taken, 1) << chunk << " lost";
        }
    }
    std::cout << "[ trials   ] " << trials << " kills, " << killedRunning
              << " while the recorder ran; " << places().library.size() << " of " << made
              << " chunks reached the library meanwhile\n";
    EXPECT_GE(killedRunning, 30);

    // Left alone, the recorder sends what is left; every chunk reaches the library once.
    library.setIntercept(nullptr);
    RecorderProcess last(root.path());
    EXPECT_EQ(last.wait(std::chrono::seconds(120)), 0);
    const auto p = places();
    EXPECT_TRUE(p.recording.empty());
    EXPECT_TRUE(p.outbox.empty());
    ASSERT_EQ(p.library.size(), static_cast<std::size_t>(made));
    for (const auto& [chunk, count] : p.library)
        EXPECT_EQ(count, 1) << chunk;
}

/// The same faults against a real library process: what the library registers is read from
/// its own chunk table after a scan.
TEST(SenderFaultWithLibraryTests,
     RecorderKilledAtRandomMomentsLosesNoChunkAndTheLibraryRegistersEachOnce) {
#ifndef QUILLMERE_LIBRARY_PROGRAM
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true")
        FAIL() << "the library program was not built";
    GTEST_SKIP() << "the library program was not built";
#else
    TempDir dir{"quillmere-fault-e2e"};
    testing::LibraryProcess library(QUILLMERE_LIBRARY_PROGRAM, dir / "library", dir / "box");
    ASSERT_TRUE(library.started());
    const auto ready = library.readLine();
    if (!ready || ready->rfind("ready ", 0) != 0) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true")
            FAIL() << "the library process did not start";
        GTEST_SKIP() << "the library process did not start";
    }
    const std::string url = "http://127.0.0.1:" + ready->substr(6, ready->find(' ', 6) - 6);
    const fs::path root = dir / "recorder";
    {
        Sender sender(AppPaths(root), "録音機");
        const Card card = BoxClient::hello(url, Sender::helloTimeout);
        sender.request(card, url);
        ASSERT_EQ(library.command("approve " + sender.identity().id), "ok");
    }
    fs::create_directories(root / "recording");
    int made = 0;
    const auto record = [&](int count) {
        for (int i = 0; i < count; ++i, ++made) {
            char name[32];
            std::snprintf(name, sizeof name, "%06d.m4a", made);
            std::ofstream(root / "recording" / name, std::ios::binary) << "chunk-" << made;
        }
    };
    // Where each chunk is: still waiting in the recording folder or the outbox, or registered
    // by the library (by its start time, which is unique to it).
    int leftWaiting = 0;  // kills after which chunks were not yet registered
    const auto check = [&] {
        EXPECT_NE(library.command("scan").find("chunks"), std::string::npos);
        std::map<int, int> waiting, registered;
        for (const auto& entry : fs::directory_iterator(root / "recording"))
            ++waiting[std::stoi(readText(entry.path()).substr(6))];
        ChunkOutbox outbox(root);
        for (const auto& item : outbox.items())
            ++waiting[std::stoi(readText(item.audio).substr(6))];
        Store store(AppPaths(dir / "library"), true);
        for (const auto& row : store.db.query("SELECT started_at FROM chunks"))
            ++registered[static_cast<int>((*row.double_("started_at") - 1'800'000'000) / 120)];
        const auto taken = registered.size();  // before the lookups below add zeros
        if (static_cast<int>(taken) < made)
            ++leftWaiting;
        for (int n = 0; n < made; ++n) {
            EXPECT_LE(waiting[n], 1) << n;
            EXPECT_LE(registered[n], 1) << n << " doubled";
            EXPECT_GE(waiting[n] + registered[n], 1) << n << " lost";
        }
        return taken;
    };

    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay(0, 80);
    // A kill that comes after the recorder finished its cycle proves nothing, so the trials go
    // on until 30 kills have met a running recorder (a fast machine finishes some cycles within
    // the delay), up to a bound.
    constexpr int wantedKills = 30, maxTrials = 96;
    int killedRunning = 0;
    int trials = 0;
    for (int trial = 0; trial < maxTrials && (trial < 32 || killedRunning < wantedKills); ++trial) {
        ++trials;
        SCOPED_TRACE("trial " + std::to_string(trial));
        record(6);
        fs::remove(root / "cycling");
        RecorderProcess process(root);
        ASSERT_TRUE(process.started());
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(root / "cycling") && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
        if (process.kill())
            ++killedRunning;
        check();
    }
    const int killsLeavingWork = leftWaiting;
    const auto registeredMeanwhile = check();
    std::cout << "[ trials   ] " << trials << " kills, " << killedRunning
              << " while the recorder ran; " << registeredMeanwhile << " of " << made
              << " chunks registered by the library meanwhile; " << killsLeavingWork
              << " kills left chunks unsent\n";
    EXPECT_GE(killedRunning, wantedKills);

    RecorderProcess last(root);
    EXPECT_EQ(last.wait(std::chrono::seconds(120)), 0);
    EXPECT_EQ(check(), static_cast<std::size_t>(made));
    EXPECT_EQ(ChunkOutbox(root).count(), 0);
#endif
}

}  // namespace
}  // namespace quillmere
