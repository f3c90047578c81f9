#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillmere::testing {

/// The library program in a process of its own: a store, the receiver over a hand-over folder
/// and the HTTP server on a port of the system's choice. It is driven by lines on its standard
/// input ("approve <id>", "scan", "mirror <id> on", "access <id> 1 1", "transcribe <id> <text>",
/// "changed", "quit"), each answered by one line. Ended by its pid when it still runs at the end.
class LibraryProcess {
public:
    LibraryProcess(const std::string& program, const std::filesystem::path& root,
                   const std::filesystem::path& box) {
        int input[2], output[2];
        if (pipe(input) != 0 || pipe(output) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        const std::string rootText = root.string(), boxText = box.string();
        std::vector<char*> argv{const_cast<char*>(program.c_str()),
                                const_cast<char*>(rootText.c_str()),
                                const_cast<char*>(boxText.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        in_ = input[1];
        out_ = output[0];
        fcntl(in_, F_SETFD, FD_CLOEXEC);
        fcntl(out_, F_SETFD, FD_CLOEXEC);
        signal(SIGPIPE, SIG_IGN);
    }
    LibraryProcess(const LibraryProcess&) = delete;
    LibraryProcess& operator=(const LibraryProcess&) = delete;
    ~LibraryProcess() {
        stop();
        if (out_ >= 0)
            close(out_);
    }

    bool started() const { return pid_ > 0; }

    /// The next line of output within `limit`; absent at the end of output or on time-out.
    std::optional<std::string>
    readLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0)
                return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            const auto n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    /// Sends one command line and gives the answer line.
    std::string command(const std::string& line) {
        const std::string text = line + "\n";
        if (in_ < 0 || write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return "error not running";
        return readLine().value_or("error no answer");
    }

    /// Asks the program to quit, then ends it by its pid if it has not within a few seconds.
    void stop() {
        if (pid_ <= 0)
            return;
        if (in_ >= 0) {
            const std::string quit = "quit\n";
            (void)!write(in_, quit.data(), quit.size());
            close(in_);
            in_ = -1;
        }
        for (int i = 0; i < 250; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            usleep(20'000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace quillmere::testing
