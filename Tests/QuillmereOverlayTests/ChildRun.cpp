/*
 * Starts a child process with pipes on its three standard streams and collects what it writes. Two
 * reader threads append to out_ and err_ under lock_, and the query methods work on copies taken
 * under the same lock. wait() polls for the child's end and keeps the status, which running() and
 * the destructor rely on. runToEnd shows the usual order: close the input, wait, drain, then copy
 * the output.
 */
#include "ChildRun.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillmere::testing {

ChildRun::ChildRun(const std::string& program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the child; the copies made by dup2 below do not
    // inherit the flag, so streams 0, 1 and 2 stay open there.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : environment) {
        if (value.empty())
            env.erase(name);
        else
            env[name] = value;
    }
    std::vector<std::string> envTexts;
    for (const auto& [name, value] : env)
        envTexts.push_back(name + "=" + value);
    // These pointers lead into the strings of envTexts, so that vector must be complete first:
    // growing it later could move them. The same holds for words and argv.
    std::vector<char*> envp;
    for (auto& t : envTexts)
        envp.push_back(t.data());
    envp.push_back(nullptr);

    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // The path is used as given, without a search in PATH. Failure comes back as an error number
    // in rc, not in errno.
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent must also close its copies of the child's ends: while it held a write end, the
    // readers would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
    }
    input_ = in[1];
    outReader_ = std::thread([this, fd = out[0]] { readLoop(fd, out_); });
    errReader_ = std::thread([this, fd = err[0]] { readLoop(fd, err_); });
}

// The child is ended before the joins, because a reader returns only at end of file or on a read
// error.
ChildRun::~ChildRun() {
    if (running())
        ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
    closeInput();
    if (outReader_.joinable())
        outReader_.join();
    if (errReader_.joinable())
        errReader_.join();
}

void ChildRun::readLoop(int fd, std::string& target) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // The lock is taken after the read, so a silent child does not block the query methods.
        std::lock_guard guard(lock_);
        target.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
}

std::vector<std::string> ChildRun::lines() {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    std::size_t start = 0;
    // Text after the last line break is left out: "a\nb" gives just "a".
    for (auto nl = out_.find('\n'); nl != std::string::npos; nl = out_.find('\n', start)) {
        out.push_back(out_.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::string ChildRun::output() {
    std::lock_guard guard(lock_);
    return out_;
}

std::string ChildRun::errors() {
    std::lock_guard guard(lock_);
    return err_;
}

std::vector<nlohmann::json> ChildRun::events() {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines()) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded())
            out.push_back(std::move(j));
    }
    return out;
}

std::optional<nlohmann::json>
ChildRun::waitForEvent(const std::function<bool(const nlohmann::json&)>& match,
                       std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The search starts again from the first line, so an event that came before the call is
        // found too. It runs before the deadline check, so even a limit of zero gets one look.
        for (const auto& e : events())
            if (match(e))
                return e;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::unique_lock guard(lock_);
        // A notification between the search and this wait would be missed; the 50 ms bound makes
        // that a short delay.
        changed_.wait_for(guard, std::chrono::milliseconds(50));
    }
}

std::optional<nlohmann::json> ChildRun::waitForEvent(const std::string& name,
                                                     std::chrono::milliseconds limit) {
    return waitForEvent([&](const nlohmann::json& e) { return e.value("event", "") == name; },
                        limit);
}

void ChildRun::closeInput() {
    if (input_ >= 0)
        ::close(input_);
    // The reset makes a second call harmless: the number may by then belong to another open file.
    input_ = -1;
}

std::optional<int> ChildRun::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A child can be reaped only once, so the status is kept and later calls return it at once.
    while (!status_) {
        int raw = 0;
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void ChildRun::drain() {
    if (outReader_.joinable())
        outReader_.join();
    if (errReader_.joinable())
        errReader_.join();
}

bool ChildRun::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

Finished runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& environment,
                  std::chrono::milliseconds limit) {
    ChildRun child(program, arguments, environment);
    child.closeInput();
    Finished f;
    f.status = child.wait(limit).value_or(-1);
    // After a timeout the readers may still be waiting on the live child, so draining could hang.
    // The status stays -1, the output so far is copied, and the destructor ends the child.
    if (f.status >= 0)
        child.drain();
    f.out = child.output();
    f.err = child.errors();
    return f;
}

}  // namespace quillmere::testing
