/*
 * Runs a private D-Bus bus and avahi-daemon inside a network namespace for the length of a test.
 * The constructor writes both configurations, makes the namespace, brings up its loopback and
 * starts the bus and then the daemon, as each step needs the one before. The first failure is kept
 * in problem_ with the log's text, and later steps are not tried. Clients in the test process stay
 * outside the namespace and reach the bus through its socket file, since a network namespace does
 * not hide sockets that have a path. The destructor takes things down in reverse order.
 */
#include "Support/AvahiDaemon.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillmere::testing {

namespace {

using namespace std::chrono_literals;

/// Starts a program found on PATH; its output goes to `log`. The pid, or -1.
pid_t spawn(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added, so stdout must already be the log when stderr
    // is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // The child inherits this process's environment, and with it the bus address that busSocket()
    // sets.
    const int status = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return status == 0 ? pid : -1;
}

/// Waits for the process at most `limit`; its exit code, or -1 (it is then ended).
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed process, which would otherwise stay behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// A result of -1 means that the program did not start, ran out of time or was ended by a signal.
// The log is emptied at each start, so it holds the output of the last command alone.
int run(const std::vector<std::string>& arguments, const std::filesystem::path& log,
        std::chrono::milliseconds limit = 10s) {
    const pid_t pid = spawn(arguments, log);
    return pid < 0 ? -1 : waitFor(pid, limit);
}

void stop(pid_t pid) {
    // The guard matters beyond the unset -1: kill() with -1 signals every process it may reach,
    // and with 0 the caller's own group.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (waitFor(pid, 5s) == -1)
        kill(pid, SIGKILL);
}

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look, for a file that appeared during the final sleep.
    return std::filesystem::exists(path);
}

}  // namespace

const std::filesystem::path& AvahiDaemon::busSocket() {
    // The folder comes before the socket because the socket's initialiser uses it. Both are made
    // once, so later daemons in this process get the same path.
    static const TempDir folder("quillmere-bus");
    static const std::filesystem::path socket = [] {
        const auto path = folder / "bus";
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path.string()).c_str(), 1);
        return path;
    }();
    return socket;
}

AvahiDaemon::AvahiDaemon(bool startDaemon) {
    const auto& bus = busSocket();
    std::error_code ignored;
    // An earlier AvahiDaemon in this process used the same path. A socket file left there would
    // make the wait below succeed before the new bus listens.
    std::filesystem::remove(bus, ignored);
    std::filesystem::create_directories(dir_ / "run");
    {
        // The block closes the file, so the text is on disk before the bus reads it.
        std::ofstream config(dir_ / "bus.conf");
        config
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << bus.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    }
    {
        std::ofstream config(dir_ / "avahi.conf");
        config << "[server]\nhost-name=" << hostName
               << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
                  "[wide-area]\nenable-wide-area=no\n"
                  "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    }
    // The process id keeps test programs that run at the same time from choosing the same name.
    namespace_ = "quillmere-avahi-" + std::to_string(getpid());
    const auto log = dir_ / "setup.log";
    if (run({"ip", "netns", "add", namespace_}, log) != 0) {
        problem_ = "cannot make a network namespace: " + contents(log);
        // With the name cleared, the destructor does not try to delete a namespace that was not
        // made. The failures further down keep it, so the namespace is still removed.
        namespace_.clear();
        return;
    }
    // The loopback of a new network namespace starts out down.
    if (run({"ip", "netns", "exec", namespace_, "ip", "link", "set", "lo", "up"}, log) != 0) {
        problem_ = "cannot bring up lo in the namespace: " + contents(log);
        return;
    }
    // With --nofork the bus stays in the process that was started, so bus_ is the pid to signal
    // later.
    bus_ = spawn({"ip", "netns", "exec", namespace_, "dbus-daemon",
                  "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"},
                 dir_ / "bus.log");
    if (bus_ < 0 || !exists(bus, 5s)) {
        problem_ = "dbus-daemon did not start: " + contents(dir_ / "bus.log");
        return;
    }
    if (startDaemon)
        this->startDaemon();
}

bool AvahiDaemon::startDaemon() {
    if (!problem_.empty())
        return false;
    const auto log = dir_ / "avahi.log";
    // The daemon's own /run is a folder of ours, seen only inside the namespace's mount table.
    daemon_ = spawn({"ip", "netns", "exec", namespace_, "sh", "-c",
                     "mount --bind \"$0\" /run && exec avahi-daemon --no-drop-root --no-chroot "
                     "--no-rlimits -f \"$1\"",
                     (dir_ / "run").string(), (dir_ / "avahi.conf").string()},
                    log);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The log is emptied at each start, so after a restart this line comes from the new
        // daemon.
        if (contents(log).find("Server startup complete") != std::string::npos)
            return true;
        int status = 0;
        if (daemon_ > 0 && waitpid(daemon_, &status, WNOHANG) == daemon_) {
            // The process has just been collected and its pid may be reused, so it must not be
            // signalled later. After a timeout the pid is kept, and the destructor ends the
            // daemon.
            daemon_ = -1;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    problem_ = "avahi-daemon did not start: " + contents(log);
    return false;
}

// Leaves problem_ alone, so running() does not change and startDaemon() can be called again.
void AvahiDaemon::stopDaemon() {
    stop(daemon_);
    daemon_ = -1;
}

AvahiDaemon::~AvahiDaemon() {
    stop(daemon_);
    stop(bus_);
    std::error_code ignored;
    std::filesystem::remove(busSocket(), ignored);
    // Comes last, when the processes that ran inside the namespace have been stopped.
    if (!namespace_.empty())
        run({"ip", "netns", "delete", namespace_}, dir_ / "setup.log");
}

std::vector<std::string> AvahiDaemon::browse(const std::string& type) const {
    const auto out = dir_ / "browse.txt";
    // The exit code is not looked at: if the tool fails or runs out of time, the lines it wrote
    // until then are still returned.
    run({"avahi-browse", "-rpt", type}, out, 15s);
    std::vector<std::string> lines;
    std::istringstream in(contents(out));
    // The file also holds the tool's error output and lines for services not yet resolved. The
    // "=;" prefix picks out the resolved ones.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("=;", 0) == 0)
            lines.push_back(line);
    return lines;
}

}  // namespace quillmere::testing
