/*
 * Provides the parts for measuring a carrier from outside: child processes whose first output line
 * is parsed as JSON, a loopback TCP sink that counts bytes, and a client that uploads and checks
 * the count. An upload ends by half-closing its connection; the sink takes that as the end of the
 * data and only then answers, so client and sink depend on each other's order of steps.
 */
#include "CarrierPrograms.hpp"

#include <array>
#include <csignal>
#include <stdexcept>

#include <ctime>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "QuillmereCarrier/HostPort.hpp"

extern char** environ;

namespace quillmere::benchmarks {

using asio::ip::tcp;

Helper::Helper(const std::string& name, std::vector<std::string> words,
               const std::map<std::string, std::string>& environment) {
    const std::string program = std::string(QUILLMERE_HELPERS_DIR) + "/" + name;
    // Inserted before the pointers are taken, since growing the vector afterwards could leave them
    // dangling.
    words.insert(words.begin(), program);
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> envTexts;
    for (char** e = environ; *e; ++e)
        envTexts.emplace_back(*e);
    for (const auto& [k, v] : environment)
        envTexts.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& t : envTexts)
        envp.push_back(t.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c = 0;
    // Reads byte by byte to the first newline, so the constructor blocks until the program has
    // reported. If the output ends without a line, the parse below throws.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(out[0]);
    event = nlohmann::json::parse(line);
}

Helper::~Helper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// Reads the child's process clock, which stays available because the child is reaped only in the
// destructor. For example, 2 s and 500,000,000 ns give 2.5.
double Helper::cpuSeconds() const {
    clockid_t clock{};
    timespec t{};
    if (::clock_getcpuclockid(pid_, &clock) != 0 || ::clock_gettime(clock, &t) != 0)
        throw std::runtime_error("no CPU time of the helper");
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Sink::Sink() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns and wait in the queue.
    acceptor_.listen();
    thread_ = std::thread([this] {
        for (;;) {
            asio::error_code ec;
            // A new socket for each round: its destruction closes the connection, which ends the
            // client's wait for more of the answer. Connections are served one after another.
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec)
                return;
            std::vector<char> buffer(64 * 1024);
            std::size_t total = 0;
            for (;;) {
                const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
                total += n;
                if (ec)
                    break;
            }
            const std::string answer = std::to_string(total);
            // The error code keeps a client that has gone away from throwing out of the thread,
            // which would end the process.
            asio::write(socket, asio::buffer(answer), ec);
        }
    });
}

Sink::~Sink() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.detach();
}

void upload(const std::string& address, const std::vector<char>& data) {
    const auto hostPort = HostPort::split(address);
    asio::io_context io;
    tcp::socket socket(io);
    // The host must be a numeric address, as no name is looked up here.
    socket.connect({asio::ip::make_address(hostPort->host), *hostPort->number()});
    asio::write(socket, asio::buffer(data));
    socket.shutdown(tcp::socket::shutdown_send);
    std::string answer;
    std::array<char, 64> buffer{};
    asio::error_code ec;
    // Reads until the sink closes; another error also ends the loop, and the comparison decides.
    // 10 MiB must come back as "10485760".
    while (!ec) {
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        answer.append(buffer.data(), n);
    }
    if (answer != std::to_string(data.size()))
        throw std::runtime_error("the upload did not arrive whole: " + answer);
}

}  // namespace quillmere::benchmarks
