/*
 * Covers a file lock that makes holders, in one process or several, take turns on a data root. Two
 * tests put two lock objects on one file and check waiting, immediate refusal and sharing; the
 * last forks processes that queue into one root and counts the numbers handed out. To tell a
 * blocked thread from a slow one, a helper reads its state from /proc, which ties the tests to
 * Linux.
 */
#include "QuillmereSender/DataRootLock.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "QuillmereSender/ChunkOutbox.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestThreads.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

/// Whether the thread `id` of this process sleeps inside a flock() call, as the kernel says.
bool asleepInLockCall(pid_t id) {
    const std::string task = "/proc/self/task/" + std::to_string(id);
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');  // the name in brackets may hold anything
    // A blank and then the state letter follow the bracket, hence the offset of two; S is an
    // interruptible sleep. If the thread is gone the line is empty and the answer is false.
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S')
        return false;
    // Sleep alone proves little, since other calls sleep too. The file starts with the call's
    // number for a blocked thread; for a running one it holds a word, so the extraction fails and
    // leaves 0, which does not match.
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_flock;
}

TEST(DataRootLock, TwoHoldersOfOneFileExcludeEachOtherAndAnUnusablePathThrows) {
    TempDir dir;
    DataRootLock first(dir / "outbox.lock");
    DataRootLock second(dir / "outbox.lock");
    first.lock();
    std::atomic<bool> entered{false};
    // Zero means that the thread has not yet reported its id, so there is nothing to look up.
    std::atomic<pid_t> thread{0};
    std::thread other(quillmere::testing::failuresReported([&] {
        thread = ::gettid();
        second.lock();
        entered = true;
        second.unlock();
    }));
    // The other holder is seen asleep inside its lock call: it was kept out, not merely late.
    ASSERT_TRUE(quillmere::testing::waitUntil(
        [&] { return entered || (thread != 0 && asleepInLockCall(thread)); }));
    EXPECT_FALSE(entered);
    first.unlock();
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(fs::status(dir / "outbox.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Construction accepts an unusable path; the error is due when locking.
    DataRootLock missing(dir / "no-such-folder/outbox.lock");
    EXPECT_THROW(missing.lock(), fs::filesystem_error);
}

TEST(DataRootLock, TryingGivesUpAtOnceBesideAHolderAndSharedHoldersOnlyExcludeAnExclusiveOne) {
    TempDir dir;
    struct Case {
        const char* label;
        bool firstShared, secondShared;
        bool secondGets;
    };
    const Case cases[] = {
        {"exclusive beside exclusive", false, false, false},
        {"shared beside exclusive", false, true, false},
        {"exclusive beside shared", true, false, false},
        {"shared beside shared", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DataRootLock first(DataRootLock::recordingFile(dir.path()));
        DataRootLock second(DataRootLock::recordingFile(dir.path()));
        ASSERT_TRUE(first.tryLock(c.firstShared));
        EXPECT_TRUE(first.held());
        EXPECT_EQ(second.tryLock(c.secondShared), c.secondGets);
        EXPECT_EQ(second.held(), c.secondGets);
        first.unlock();
        // Also reached when second got nothing, so releasing a lock that is not held has to be
        // harmless.
        second.unlock();
        EXPECT_TRUE(second.tryLock(c.secondShared));  // free again once both let go
    }
    DataRootLock missing(dir / "no-such-folder" / "recording.lock");
    // tryLock reports an unusable path as false, where lock() throws.
    EXPECT_FALSE(missing.tryLock());
    EXPECT_FALSE(missing.held());
}

/// Several processes queue chunks into one data root at the same time, each through its own
/// outbox, as a headless run does beside the application.
TEST(DataRootLock, ChunksQueuedByConcurrentProcessesGetDistinctNumbers) {
    TempDir root("quillmere-shared-root");
    constexpr int processes = 4;
    constexpr int chunksEach = 25;
    { ChunkOutbox make(root.path()); }

    // The outbox opened above is destroyed before the first fork, so the children inherit the
    // folder it made but no open outbox.
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child catches what is thrown and leaves through _exit, so it neither runs the
        // destructor of the inherited TempDir nor returns into the test runner.
        if (pid == 0) {
            int status = 0;
            try {
                // Opening sweeps away half pairs, and other children may be queueing at that
                // moment, so the sweep must not take a pair still being written.
                ChunkOutbox outbox(root.path());
                for (int i = 0; i < chunksEach; ++i) {
                    const fs::path file =
                        root / ("p" + std::to_string(p) + "-" + std::to_string(i) + ".m4a");
                    std::ofstream(file) << "aac";
                    outbox.enqueue(file, Date{1.7e9 + i}, 1.0, std::nullopt, "");
                }
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // 4 processes with 25 chunks each make 100. A lost pair lowers the first count, a number given
    // twice the second.
    const auto items = ChunkOutbox(root.path()).items();
    std::set<std::int64_t> numbers;
    for (const auto& item : items)
        numbers.insert(item.meta.seq);
    EXPECT_EQ(items.size(), static_cast<std::size_t>(processes * chunksEach));
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(processes * chunksEach));
}

}  // namespace
}  // namespace quillmere
