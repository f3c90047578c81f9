/*
 * Runs an Xvfb server for the lifetime of an object. The constructor starts it and waits for the
 * display number on a pipe; the destructor stops it. Failure doesn't throw: `name_` is simply not
 * assigned.
 */
#include "Support/VirtualDisplay.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillmere::testing {

bool VirtualDisplay::available() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

std::string VirtualDisplay::absentName() {
    // A display counts as taken if either its lock file or its socket exists. Numbers are tried
    // from 9999 down to 9001.
    for (int number = 9999; number > 9000; --number) {
        const std::string n = std::to_string(number);
        std::error_code ignored;
        if (!std::filesystem::exists("/tmp/.X" + n + "-lock", ignored) &&
            !std::filesystem::exists("/tmp/.X11-unix/X" + n, ignored))
            return ":" + n;
    }
    return ":9999";
}

VirtualDisplay::VirtualDisplay(std::chrono::seconds wait, const std::string& screen) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // dup2 onto another number clears close-on-exec: the server gets the pipe as descriptor 3.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<std::string> args{"Xvfb",      "-displayfd", "3",       "-screen",
                                  "0",         screen,       "-noreset", "+extension",
                                  "RANDR",     "-nolisten",  "tcp"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // With -1 the wait below is skipped and the destructor has no process to signal.
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    // The parent must close its copy of the write end next, or the pipe would stay open after the
    // server died and the read would block until the deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The server writes its number once it accepts clients; the pipe closes if it ends first.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool complete = false;
    while (pid_ > 0 && !complete) {
        // Worked out afresh on each pass, so bytes and interrupted calls don't extend the total
        // wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd waiting{fds[0], POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char c = 0;
        // Read byte by byte up to the newline: "9", "9", "\n" gives ":99". A result of 0 means the
        // pipe closed before the number was complete.
        const auto n = ::read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            break;
        if (c == '\n')
            complete = true;
        else
            number += c;
    }
    ::close(fds[0]);
    // A number cut short by the deadline or by the server's end is dropped, since its digits could
    // name another display.
    if (complete && !number.empty())
        name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the server, so no zombie remains, and the destructor returns only once it has
    // ended. An interrupted wait is retried.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace quillmere::testing
