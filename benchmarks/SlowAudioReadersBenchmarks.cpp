// What the library's receiving process holds while recorders read a conversation's audio
// slowly: the receiving service runs in a child process of its own (QuillmereReceivingServer)
// over a fresh data root with a 20 MiB conversation, and 48 signed audio requests are sent at
// once and read a few KiB at a time, all connections open together, until every answer is whole
// or refused. The child's peak resident memory (VmHWM) and its resident memory while the answers
// are open are the figures; the goal is a peak under 150 MB.
//
// The data root is made under the system's temporary folder: TMPDIR=/dev/shm puts it in memory,
// where the sealed answers are files of the memory file system and not of the process.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ProcessMemory.hpp"
#include "QuillmereCore/Records/Device.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/Date.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmereTransfer/Box/BoxService.hpp"
#include "QuillmereTransfer/Box/BoxSigning.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TempDir.hpp"

extern char** environ;

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t audioSize = 20 << 20;
/// What a slow reader takes at a time, and the receive buffer it reads through, so that the
/// answer waits in the server rather than in the kernel on the reader's side.
constexpr std::size_t readPiece = 4 * 1024;
constexpr int receiveBuffer = 64 * 1024;
/// Bounds on waiting for the child and the answers, far beyond what a busy machine needs.
constexpr auto startLimit = 120s;
constexpr auto answerLimit = 600s;

/// A data root with one conversation of 20 MiB of audio in the library's scope and `count`
/// recorders approved with their mirror and audio access on.
struct Library {
    testing::TempDir dir{"quillmere-slowreaders"};
    AppPaths paths{dir / "library"};
    Identity identity = (paths.createDirectories(), InboxReceiver::libraryIdentity(paths));
    std::vector<Identity> recorders;
    Bytes audio = Bytes(audioSize);
    std::int64_t conversation = 0;

    explicit Library(std::size_t count) {
        for (std::size_t i = 0; i < audio.size(); ++i)
            audio[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
        const std::string relative = AppPaths::dayDirectory(Date::now()) + "/talk.m4a";
        std::filesystem::create_directories((paths.audio() / relative).parent_path());
        std::ofstream(paths.audio() / relative, std::ios::binary)
            .write(reinterpret_cast<const char*>(audio.data()),
                   static_cast<std::streamsize>(audio.size()));
        Store store(paths, false);
        testing::ConversationRow row;
        row.startedAt = Date::now().adding(-3600);
        row.duration = 1200;
        row.title = "打ち合わせ";
        row.audioPath = relative;
        conversation = testing::addConversation(store, row);
        for (std::size_t i = 0; i < count; ++i) {
            recorders.push_back(Identity::make("録音機 " + std::to_string(i)));
            const Card card = recorders.back().card();
            store.saveDevice(card.id, card.name, "mac", card.publicKey, Device::Status::approved);
            store.setMirror(card.id, true);
            store.setDeviceAccess(card.id, true, false);
        }
    }

    /// Answer files the router sealed into the data root and has not let go of yet.
    std::size_t answerFiles() const {
        std::size_t count = 0;
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(InboxReceiver::answerFolder(paths), ec))
            count += entry.path().filename().string().starts_with(BoxHTTP::Service::answerPrefix);
        return count;
    }
};

/// The receiving service in a child process over the data root, ended by its pid.
class ServerProcess {
public:
    explicit ServerProcess(const AppPaths& paths) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe for the receiving server");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The data root is the one handed over, with its own hand-over folder.
        std::vector<std::string> variables;
        for (char** v = environ; *v; ++v) {
            const std::string_view variable(*v);
            if (!variable.starts_with("QUILLMERE_BOX=") && !variable.starts_with("QUILLMERE_HOME="))
                variables.emplace_back(variable);
        }
        std::vector<char*> envp;
        for (auto& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::string program = QUILLMERE_RECEIVING_SERVER, root = paths.root.string();
        std::array<char*, 3> argv = {program.data(), root.data(), nullptr};
        const int spawned =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = out[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
        }
        port_ = awaitReady();
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        stop();
        ::close(output_);
    }

    std::uint16_t port() const { return port_; }
    /// A figure of the child's /proc/<pid>/status, in megabytes.
    double megabytes(const std::string& field) const {
        return bench::statusMegabytes(field, std::to_string(pid_));
    }
    /// Asks the child to end and waits for it; its exit status (128 + n after signal n).
    int stop() {
        if (pid_ < 0)
            return status_;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 60s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

private:
    std::uint16_t awaitReady() {
        std::string line;
        const auto deadline = Clock::now() + startLimit;
        while (Clock::now() < deadline) {
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                continue;
            char c = 0;
            if (::read(output_, &c, 1) != 1)
                throw std::runtime_error("the receiving server ended before it listened");
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.starts_with("ready "))
                return static_cast<std::uint16_t>(std::stoul(line.substr(6)));
            line.clear();
        }
        throw std::runtime_error("the receiving server did not listen in time");
    }

    pid_t pid_ = -1;
    int status_ = 0;
    int output_ = -1;
    std::uint16_t port_ = 0;
};

/// One recorder's signed audio request on a connection of its own, its answer's body kept in a
/// file so that 48 of them need not be held by this process.
struct Reader {
    const Identity* recorder = nullptr;
    std::string auth;
    int socket = -1;
    std::string head;  // the answer's head, up to its blank line
    bool headDone = false;
    bool closed = false;
    int status = 0;
    std::optional<std::uint64_t> length;  // the Content-Length the answer announced
    std::string replySignature;
    std::uint64_t bodyBytes = 0;
    std::filesystem::path bodyFile;
    int body = -1;

    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        if (socket >= 0)
            ::close(socket);
        if (body >= 0)
            ::close(body);
    }

    /// The value of a field of the answer's head; empty when it has none.
    std::string field(const std::string& name) const {
        const auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return {};
        const auto start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }

    void take(const char* data, std::size_t size) {
        std::size_t used = 0;
        if (!headDone) {
            const std::size_t before = head.size();
            head.append(data, size);
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            headDone = true;
            used = end + 4 - before;
            head.resize(end + 2);
            if (head.size() > 12 && head.starts_with("HTTP/1.1 "))
                status = std::stoi(head.substr(9, 3));
            if (const auto announced = field("Content-Length"); !announced.empty())
                length = std::stoull(announced);
            replySignature = field(std::string(BoxHTTP::replyHeader));
        }
        if (used < size) {
            const auto n = ::write(body, data + used, size - used);
            if (n != static_cast<ssize_t>(size - used))
                throw std::runtime_error("cannot keep an answer's body");
            bodyBytes += size - used;
        }
    }

    /// Reads up to one piece; false once the connection has ended.
    bool readSome() {
        std::array<char, readPiece> piece;
        const auto n = ::recv(socket, piece.data(), piece.size(), 0);
        if (n > 0) {
            take(piece.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        closed = true;
        ::close(socket);
        socket = -1;
        return false;
    }

    bool whole() const {
        return headDone && status == 200 && length && bodyBytes == *length && closed;
    }
};

std::string requestHead(const Identity& recorder, const Card& library, const std::string& path,
                        std::string& auth) {
    auto fields = BoxHTTP::signedHeaders(recorder, library, "GET", path, {}, Date::now());
    fields.merge(BoxHTTP::signedHead(BoxHTTP::pairKey(recorder, library), "GET", path,
                                     fields.at("X-Quillmere-Time"), 0));
    auth = fields.at("X-Quillmere-Auth");
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n";
    for (const auto& [name, value] : fields)
        head += name + ": " + value + "\r\n";
    return head + "\r\n";
}

/// Connects with a small receive buffer and sends the whole request; the socket is then left
/// non-blocking for reading.
int connectAndSend(std::uint16_t port, const std::string& request) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        throw std::runtime_error("no socket");
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
    }
    for (std::size_t sent = 0; sent < request.size();) {
        const auto n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(s);
            throw std::runtime_error("cannot send a request");
        }
        sent += static_cast<std::size_t>(n);
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

/// One round over every open connection (with `headsOnly`, those whose answer's head has not
/// arrived yet): waits (bounded) until some can be read, then takes at most one piece from each
/// of those.
void readRound(std::vector<std::unique_ptr<Reader>>& readers, bool headsOnly) {
    std::vector<pollfd> waiting;
    std::vector<Reader*> owners;
    for (auto& reader : readers)
        if (!reader->closed && !(headsOnly && reader->headDone)) {
            waiting.push_back({reader->socket, POLLIN, 0});
            owners.push_back(reader.get());
        }
    if (waiting.empty() || ::poll(waiting.data(), waiting.size(), 1000) <= 0)
        return;
    for (std::size_t i = 0; i < waiting.size(); ++i)
        if (waiting[i].revents != 0)
            owners[i]->readSome();
}

std::string fileSystemOf(const std::filesystem::path& folder) {
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0)
        return "?";
    return info.f_type == TMPFS_MAGIC ? "tmpfs" : "disk";
}

/// Arguments: recorders, requests of each (48 together). Four at once of one recorder are
/// answered; with more, the rest are refused.
void BM_ReceivingProcessUnderSlowAudioReaders(benchmark::State& state) {
    const auto recorderCount = static_cast<std::size_t>(state.range(0));
    const auto perRecorder = static_cast<std::size_t>(state.range(1));
    std::unique_ptr<Library> library;
    std::unique_ptr<ServerProcess> server;
    try {
        library = std::make_unique<Library>(recorderCount);
        server = std::make_unique<ServerProcess>(library->paths);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    state.SetLabel("data root on " + fileSystemOf(library->paths.root) + " (" +
                   library->dir.path().parent_path().string() + ")");
    const Card libraryCard = library->identity.card();
    const std::string path = "/v1/audio/" + std::to_string(library->conversation);
    const double idle = server->megabytes("VmRSS");
    const auto bodies = library->dir / "answers";
    std::filesystem::create_directories(bodies);

    std::vector<std::unique_ptr<Reader>> readers;
    double open = 0;
    bool late = false;
    for (auto _ : state) {
        readers.clear();
        for (std::size_t i = 0; i < recorderCount * perRecorder; ++i) {
            auto reader = std::make_unique<Reader>();
            reader->recorder = &library->recorders[i % recorderCount];
            reader->bodyFile = bodies / (std::to_string(i) + ".qmenv");
            reader->body =
                ::open(reader->bodyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            reader->socket = connectAndSend(
                server->port(), requestHead(*reader->recorder, libraryCard, path, reader->auth));
            readers.push_back(std::move(reader));
        }
        const auto deadline = Clock::now() + answerLimit;
        // Every request has its answer's head (or its connection closed) before any answer
        // is read further: a whole answer read early would free a place for a request the
        // server had not reached yet.
        const auto decided = [&] {
            return std::all_of(readers.begin(), readers.end(),
                               [](const auto& r) { return r->headDone || r->closed; });
        };
        while (!decided() && !(late = Clock::now() > deadline))
            readRound(readers, true);
        open = server->megabytes("VmRSS");
        std::size_t rounds = 0;
        const auto anyWhole = [&] {
            return std::any_of(readers.begin(), readers.end(),
                               [](const auto& r) { return r->whole(); });
        };
        const auto allClosed = [&] {
            return std::all_of(readers.begin(), readers.end(),
                               [](const auto& r) { return r->closed; });
        };
        while (!allClosed() && !(late = late || Clock::now() > deadline)) {
            readRound(readers, false);
            // What is resident while every answer being sent is still open.
            if (++rounds % 64 == 0 && !anyWhole())
                open = std::max(open, server->megabytes("VmRSS"));
        }
    }
    const double peak = server->megabytes("VmHWM");
    const double after = server->megabytes("VmRSS");

    std::size_t whole = 0, refused = 0, dropped = 0, other = 0, checked = 0;
    for (auto& reader : readers) {
        ::close(reader->body);
        reader->body = -1;
        if (!reader->headDone)
            ++dropped;
        else if (reader->status == 503)
            ++refused;
        else if (reader->whole())
            ++whole;
        else
            ++other;
        if (!reader->whole())
            continue;
        std::ifstream in(reader->bodyFile, std::ios::binary);
        const Bytes envelope{std::istreambuf_iterator<char>(in), {}};
        try {
            const auto opened = Envelope::open(envelope, *reader->recorder, libraryCard);
            checked += BoxHTTP::checkReply(BoxHTTP::pairKey(*reader->recorder, libraryCard),
                                           reader->auth, 200, envelope, reader->replySignature) &&
                       opened.meta.kind == EnvelopeMeta::Kind::audio &&
                       opened.meta.name == std::to_string(library->conversation) &&
                       opened.payload == library->audio;
        } catch (const std::exception&) {
        }
        std::filesystem::remove(reader->bodyFile);
    }
    readers.clear();
    // The sealed answers go with their connections.
    const auto filesDeadline = Clock::now() + 60s;
    while (library->answerFiles() > 0 && Clock::now() < filesDeadline)
        std::this_thread::sleep_for(10ms);
    const std::size_t leftFiles = library->answerFiles();
    const int exit = server->stop();

    state.counters["peakMB"] = peak;
    state.counters["rssOpenMB"] = open;
    state.counters["rssIdleMB"] = idle;
    state.counters["rssAfterMB"] = after;
    state.counters["whole"] = static_cast<double>(whole);
    state.counters["refused503"] = static_cast<double>(refused);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["otherStatus"] = static_cast<double>(other);
    state.counters["checked"] = static_cast<double>(checked);
    state.counters["leftFiles"] = static_cast<double>(leftFiles);
    state.SetBytesProcessed(static_cast<std::int64_t>(whole * audioSize));
    if (late)
        state.SkipWithError("the answers did not end in time");
    else if (exit != 0)
        state.SkipWithError("the receiving server did not end cleanly");
    else if (checked != whole)
        state.SkipWithError("a whole answer did not check (signature, envelope or audio)");
}
BENCHMARK(BM_ReceivingProcessUnderSlowAudioReaders)
    ->ArgNames({"recorders", "each"})
    ->Args({12, 4})
    ->Args({6, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillmere
