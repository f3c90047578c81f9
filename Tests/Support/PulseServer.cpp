#include "Support/PulseServer.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillmere::testing {

namespace {

/// Runs a program found on PATH with `arguments` and extra environment entries; its output goes
/// to `log`. Returns its pid, or -1.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnv,
            const std::filesystem::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int status = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return status == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PulseServer::PulseServer() {
    const auto runtime = dir_ / "run";
    const auto config = dir_ / "config";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(config);
    chmod(runtime.c_str(), 0700);
    const auto log = dir_ / "server.log";
    const std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + runtime.string(), "XDG_CONFIG_HOME=" + config.string(),
        "HOME=" + dir_.path().string(), "PULSE_RUNTIME_PATH=" + (runtime / "pulse").string()};
    // -n: none of the machine's default modules; only a socket, one null sink and one null
    // source. The server refuses to run as root only in system mode, which this is not.
    pid_t starter =
        spawn({"pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1", "--use-pid-file=yes",
               "--system=false", "--disallow-exit=false", "--log-target=stderr", "-L",
               "module-native-protocol-unix auth-anonymous=1", "-L",
               std::string("module-null-sink sink_name=") + sink, "-L",
               std::string("module-null-source source_name=") + source},
              env, log);
    if (starter < 0) {
        problem_ = "pulseaudio is not installed";
        return;
    }
    if (waitExit(starter) != 0) {
        std::ifstream in(log);
        problem_ = "pulseaudio did not start: " + std::string(std::istreambuf_iterator<char>(in),
                                                              std::istreambuf_iterator<char>());
        return;
    }
    const auto pidFile = runtime / "pulse" / "pid";
    for (int i = 0; i < 100 && pid_ <= 0; ++i) {
        std::ifstream in(pidFile);
        long pid = 0;
        if (in >> pid && pid > 0 && std::filesystem::exists(runtime / "pulse" / "native"))
            pid_ = static_cast<pid_t>(pid);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ <= 0) {
        problem_ = "pulseaudio started but left no pid file";
        return;
    }
    server_ = std::make_unique<ScopedEnv>(
        "PULSE_SERVER", ("unix:" + (runtime / "pulse" / "native").string()).c_str());
    cookie_ = std::make_unique<ScopedEnv>("PULSE_COOKIE", (config / "pulse" / "cookie").c_str());
    if (!pactl({"set-default-sink", sink}) || !pactl({"set-default-source", source})) {
        problem_ = "pactl cannot reach the server";
        kill(pid_, SIGTERM);
        pid_ = 0;
    }
}

PulseServer::~PulseServer() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && kill(pid_, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (kill(pid_, 0) == 0)
        kill(pid_, SIGKILL);
}

bool PulseServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    pid_t pid = spawn(command, {}, dir_ / "tools.log");
    return pid > 0 && waitExit(pid) == 0;
}

std::unique_ptr<PulseServer::Player> PulseServer::play(const std::filesystem::path& file,
                                                       const std::string& device) const {
    // A null sink takes as much sound ahead as the player's latency allows, at once; with the
    // default of two seconds a short file is gone before a monitor stream can join it. A real
    // player's stream is heard from the moment the tap joins it, the same as here.
    std::vector<std::string> command = {"paplay", "--latency-msec=50"};
    if (!device.empty())
        command.push_back("--device=" + device);
    command.push_back(file.string());
    pid_t pid = spawn(command, {}, dir_ / "tools.log");
    return pid > 0 ? std::make_unique<Player>(pid) : nullptr;
}

PulseServer::Player::~Player() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitExit(pid_);
    }
}

bool PulseServer::Player::wait() {
    if (pid_ <= 0)
        return false;
    bool ok = waitExit(pid_) == 0;
    pid_ = 0;
    return ok;
}

}  // namespace quillmere::testing
