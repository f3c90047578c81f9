// What a main application that was killed left behind, met by the next start.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AppModelFixture.hpp"
#include "QuillmereCore/Store/Store.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

/// A child that does what the pipeline does while it stitches a span (it holds the library's
/// lock and writes into "tmp"), reports that it got that far, and waits to be killed. The child
/// makes only system calls: the test process has threads.
pid_t startStitchingChild(const fs::path& root, const fs::path& output, int report) {
    const std::string lockFile = (root / "pipeline.lock").string();
    const std::string folder = output.parent_path().string();
    const std::string file = output.string();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        ::_exit(2);
    ::mkdir(folder.c_str(), 0700);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::write(out, "half a span", 11) != 11)
        ::_exit(3);
    if (::write(report, "x", 1) != 1)
        ::_exit(4);
    for (;;)
        ::pause();
}

TEST(AppModelLeftoversTests, AStartWithReceivingOffEmptiesWhatAKillDuringAssemblyLeftInTmp) {
    AppModelFixture f;
    ASSERT_FALSE(f.library.store().loadSettings().receiveEnabled);
    const fs::path root = f.library.paths().root;
    const fs::path leftover = root / "tmp" / "5d1e0c3a-7b7f-4bd3-9a77-2f1c0d9e8b41.m4a";

    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const pid_t child = startStitchingChild(root, leftover, pipe[1]);
    ASSERT_GT(child, 0);
    ::close(pipe[1]);
    pollfd ready{pipe[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, 20'000);
    char byte = 0;
    const bool reported = polled == 1 && ::read(pipe[0], &byte, 1) == 1;
    ::close(pipe[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(reported) << "the child did not get as far as writing its span";
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(leftover));
    // Days old, as one found after a long while would be.
    fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(72));

    auto& model = f.make();
    EXPECT_FALSE(model.startupError());
    EXPECT_TRUE(fs::is_directory(root / "tmp"));
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
}

}  // namespace
}  // namespace quillmere::testing
