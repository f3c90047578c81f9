#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace quillmere::testing {

/// One child process of a test: its standard input held open as a pipe, its standard output
/// read line by line on a thread, its standard error kept apart. Ended by its pid (SIGKILL) when
/// the object goes away while it still runs.
class ChildRun {
public:
    /// `environment` entries are set over the test's own environment; an entry with an empty
    /// value removes the variable.
    ChildRun(const std::string& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment = {});
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;
    ~ChildRun();

    pid_t pid() const { return pid_; }

    /// Every complete output line so far.
    std::vector<std::string> lines();
    /// Everything on standard output / standard error so far.
    std::string output();
    std::string errors();

    /// Waits until some output line parses as JSON and satisfies `match`; gives that event.
    std::optional<nlohmann::json>
    waitForEvent(const std::function<bool(const nlohmann::json&)>& match,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// Waits for the first event named `name`.
    std::optional<nlohmann::json>
    waitForEvent(const std::string& name,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// The parsed event lines so far (lines that are not JSON are skipped).
    std::vector<nlohmann::json> events();

    /// Closes the child's standard input.
    void closeInput();
    /// Waits for the child's end: its exit code, or 128 + the signal's number; absent when it
    /// still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool running();
    /// After the child's end: waits until its output has been read to the end.
    void drain();

private:
    void readLoop(int fd, std::string& target);

    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    std::thread outReader_;
    std::thread errReader_;
};

/// Runs a program to its end (bounded) and gives its exit status and standard output.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};
Finished runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& environment = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quillmere::testing
