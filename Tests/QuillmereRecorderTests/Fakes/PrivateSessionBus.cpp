#include "QuillmereRecorderTests/Fakes/PrivateSessionBus.hpp"

#include "Support/WaitUntil.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillmere::testing {

using namespace std::chrono_literals;

namespace {

/// A session bus as the system's own configuration makes it, but with no folders of service
/// files: nothing installed on the machine (a desktop's notification daemon) can be started by
/// activation, so the only services are those a test puts on the bus itself.
std::string configuration(const std::filesystem::path& folder) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=)" +
           folder.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
    const std::filesystem::path config = dir_.path() / "session.conf";
    std::ofstream(config) << configuration(dir_.path());
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0)
        return;
    lifeline_ = pipe[1];
    const std::filesystem::path written = dir_.path() / "address";
    // The child writes the bus address once the bus is up, then waits for its stdin to close.
    const std::string script = "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > '" +
                               (dir_.path() / "address.part").string() + "' && mv '" +
                               (dir_.path() / "address.part").string() + "' '" + written.string() +
                               "' && exec cat > /dev/null";
    std::vector<std::string> args{"dbus-run-session", "--config-file=" + config.string(), "--",
                                  "sh", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "dbus-run-session", &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe[0]);
    if (pid_ <= 0)
        return;
    bool ended = false;
    waitUntil([&] {
        int status = 0;
        ended = waitpid(pid_, &status, WNOHANG) == pid_;  // it ended: no bus
        return ended || std::filesystem::exists(written);
    });
    if (ended) {
        pid_ = -1;
        return;
    }
    std::ifstream in(written);
    std::string address;
    std::getline(in, address);
    address_ = QString::fromStdString(address);
}

PrivateSessionBus::~PrivateSessionBus() {
    if (lifeline_ >= 0)
        close(lifeline_);
    if (pid_ <= 0)
        return;
    // The child ends with its life-line and the bus with it; a run that hangs is ended by pid.
    if (waitUntil([&] {
            int status = 0;
            return waitpid(pid_, &status, WNOHANG) == pid_;
        }))
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

}  // namespace quillmere::testing
