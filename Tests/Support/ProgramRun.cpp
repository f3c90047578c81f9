/*
 * Starts a program with posix_spawn, sends its output and errors to two numbered files, and
 * follows it by polling waitpid. The stored exit status also marks the child as reaped; after that
 * no method waits for the pid or signals it again. The PNG helper shares the whole-file reader
 * with the output methods.
 */
#include "Support/ProgramRun.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillmere::testing {

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Numbers the runs within this process, so that runs sharing a folder write to different files.
int counter = 0;

}  // namespace

ProgramRun::ProgramRun(const fs::path& program, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::optional<std::string>>& environment,
                       const fs::path& folder) {
    const int run = ++counter;
    out_ = folder / ("run" + std::to_string(run) + ".out");
    err_ = folder / ("run" + std::to_string(run) + ".err");

    // Going through a map lets a given value replace the inherited one, so no name appears twice.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> envTexts;
    for (const auto& [name, value] : variables)
        envTexts.push_back(name + "=" + value);
    // These pointers lead into the strings of envTexts, which must be complete by now and outlive
    // the spawn; growing that vector could move them.
    std::vector<char*> envp;
    for (auto& text : envTexts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> argTexts{program.string()};
    argTexts.insert(argTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argTexts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // With pid -1 a failed start leaves wait() without a status, running() false and signal()
    // without effect.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ProgramRun::~ProgramRun() {
    // Once a status is stored the pid has been reaped and may belong to another process, so it
    // must not be killed.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::optional<int> ProgramRun::wait(double seconds) {
    if (status_ || pid_ <= 0)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A program killed by signal 9 gives 128 + 9 = 137, as a shell reports it.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // The deadline is checked after waitpid, so wait(0) still polls once; running() relies on
        // that.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ProgramRun::running() { return pid_ > 0 && !wait(0); }

void ProgramRun::signal(int number) {
    if (pid_ > 0 && !status_)
        ::kill(pid_, number);
}

std::string ProgramRun::output() const { return readAll(out_); }
std::string ProgramRun::errors() const { return readAll(err_); }

std::optional<std::pair<int, int>> pngSize(const fs::path& file) {
    const std::string bytes = readAll(file);
    // The size fields end at byte 24: 8 bytes of signature, 8 of chunk length and type, then 4
    // each for width and height.
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0)
        return std::nullopt;
    // Reads big-endian: the bytes 00 00 02 80 give 640.
    const auto be = [&](std::size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) |
               (static_cast<unsigned char>(bytes[at + 1]) << 16) |
               (static_cast<unsigned char>(bytes[at + 2]) << 8) |
               static_cast<unsigned char>(bytes[at + 3]);
    };
    return std::pair{be(16), be(20)};
}

}  // namespace quillmere::testing
