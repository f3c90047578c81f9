/*
 * Forks children to run test work in separate processes, either all at once behind a gate or alone
 * to be killed part-way. Pipes carry both timing and results: end of file on the gate releases the
 * racers, each racer's own pipe brings back its text, and one byte tells the parent when the kill
 * countdown may begin. In both functions the parent closes its copies of the write ends, since a
 * read cannot reach end of file while one stays open.
 */
#include "Support/ProcessRace.hpp"

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmere::testing {

std::vector<RaceAnswer> raceInChildren(int processes,
                                       const std::function<std::string(int index)>& work) {
    std::vector<RaceAnswer> answers(static_cast<std::size_t>(processes));
    // Every child waits on the pipe until the parent closes it, so that they start at once.
    int gate[2];
    if (::pipe(gate) != 0)
        return answers;
    std::vector<std::pair<pid_t, int>> children;
    for (int p = 0; p < processes; ++p) {
        int answer[2];
        if (::pipe(answer) != 0)
            break;
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(answer[0]);
            ::close(answer[1]);
            break;
        }
        if (pid == 0) {
            ::close(gate[1]);
            ::close(answer[0]);
            char byte;
            (void)!::read(gate[0], &byte, 1);
            // Exit status 1 means the work threw and 2 means its text was not written whole; the
            // parent accepts only 0.
            int status = 1;
            try {
                const std::string text = work(p);
                status = ::write(answer[1], text.data(), text.size()) ==
                                 static_cast<ssize_t>(text.size())
                             ? 0
                             : 2;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child %d: %s\n", p, e.what());
            } catch (...) {
            }
            ::_exit(status);
        }
        ::close(answer[1]);
        // The parent has already closed this write end, so later children cannot inherit it and
        // hold the pipe open.
        children.emplace_back(pid, answer[0]);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (std::size_t i = 0; i < children.size(); ++i) {
        const auto [pid, fd] = children[i];
        std::string text;
        char buffer[256];
        // Reading to the end comes before waitpid, because a child whose answer fills the pipe
        // cannot exit until someone drains it.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        int status = 0;
        const bool ended = ::waitpid(pid, &status, 0) == pid;
        answers[i] = {ended && WIFEXITED(status) && WEXITSTATUS(status) == 0, std::move(text)};
    }
    return answers;
}

bool killMidway(const std::function<void(const std::function<void()>& ready)>& work,
                std::chrono::microseconds pause) {
    int ready[2];
    if (::pipe(ready) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    if (pid == 0) {
        ::close(ready[0]);
        try {
            work([&] { (void)!::write(ready[1], "r", 1); });
        } catch (...) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    // This read also returns when the child ends without calling ready, since its write end then
    // closes.
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    // Until waitpid reaps the child its pid cannot be reused, so the signal cannot hit another
    // process.
    std::this_thread::sleep_for(pause);
    ::kill(pid, SIGKILL);
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid;
}

}  // namespace quillmere::testing
