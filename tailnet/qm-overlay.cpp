// qm-overlay: the tailnet carrier. It joins a tailnet as a node and carries TCP between the
// tailnet and this computer: "serve" forwards tailnet connections to the application's HTTP
// port, "dial" forwards local connections to the library over the tailnet, "peers" lists the
// library nodes once. It talks to its parent only through event lines on standard output.

#include <csignal>
#include <memory>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "QuillmereCarrier/EventLine.hpp"
#include "QuillmereCarrier/Flags.hpp"
#include "QuillmereCarrier/HostPort.hpp"
#include "QuillmereCarrier/Pipe.hpp"
#include "QuillmereTailnet/TailnetNode.hpp"

namespace quillmere {
namespace {

using Json = nlohmann::json;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto forwardTimeout = 10s;
constexpr auto dialDeadline = 15s;
constexpr int ioThreads = 4;  // event loops that carry connections

EventWriter& out = EventWriter::standard();

void defineFlags(FlagSet& flags) {
    flags.addText("dir", "", "状態を置くフォルダ（鍵とサインインの記録）");
    flags.addText("hostname", "quillmere", "tailnet での名前");
    flags.addText("control", "", "Headscale のサインイン先（空なら Tailscale）");
    flags.addText("forward", "127.0.0.1:8124", "serve: 流す先（本体の受け口）");
    flags.addInteger("port", 8124, "serve: tailnet で待ち受ける番号");
    flags.addText("target", "", "dial: 本体の名前:番号");
    flags.addText("listen", "127.0.0.1:0", "dial: 手元で待ち受ける口");
    flags.addBoolean("lifeline", false,
                     "標準入力が閉じたら止まる（アプリが止まったら一緒に止まるため）");
}

/// Waits until the node runs, announcing each new sign-in link and, once, a wait for approval.
TailnetStatus waitRunning(TailnetNode& node) {
    try {
        node.openClient();
    } catch (const std::exception& e) {
        out.fail(node.libraryName() + " の様子を読めません: " + e.what());
    }
    bool announced = false;
    std::string lastURL;
    for (;;) {
        try {
            const auto status = node.status();
            if (status.backendState == "Running" && !status.addresses.empty())
                return status;
            if (status.backendState == "NeedsMachineAuth" && !announced) {
                out.emit({{"event", "approval"}, {"host", status.host()}});
                announced = true;
            }
            if (!status.authURL.empty() && status.authURL != lastURL) {
                out.emit({{"event", "login"}, {"url", status.authURL}});
                lastURL = status.authURL;
            }
        } catch (const std::exception&) {
            // A status read may fail while the node comes up; the next one tells.
        }
        std::this_thread::sleep_for(1s);
    }
}

/// The library nodes among the peers: host names that begin with "quillmere-", except the
/// recorders' "quillmere-rec-…". A library computer whose name merely starts with "rec"
/// ("quillmere-recital") is a library all the same.
Json quillmerePeers(const TailnetStatus& status) {
    Json list = nullptr;
    for (const auto& [key, peer] : status.peers) {
        const auto& name = peer.hostName;
        if (name.rfind("quillmere-", 0) != 0 || name.rfind("quillmere-rec-", 0) == 0)
            continue;
        std::string host = peer.dnsName;
        if (!host.empty() && host.back() == '.')
            host.pop_back();
        list.push_back({{"host", host},
                        {"ip", firstIPv4(peer.addresses)},
                        {"name", name},
                        {"online", peer.online}});
    }
    return list;
}

/// The event loops that carry the connections beside the accepting loop, one thread each. A
/// connection stays on one loop from its start to its end, so none of its steps waits for a
/// hand-over between threads, and connections that run at the same time share the computer's
/// cores.
class Carriers {
public:
    Carriers() {
        for (int i = 0; i < ioThreads; ++i) {
            auto& loop = loops_.emplace_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(loop->get_executor());
        }
        for (auto& loop : loops_)
            threads_.emplace_back([&io = *loop] { io.run(); });
    }
    Carriers(const Carriers&) = delete;
    Carriers& operator=(const Carriers&) = delete;
    ~Carriers() {
        guards_.clear();
        for (auto& loop : loops_)
            loop->stop();
        for (auto& t : threads_)
            t.join();
    }
    /// The loop for the next connection, in turn.
    asio::io_context& next() { return *loops_[next_++ % loops_.size()]; }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

/// Accepts for ever on `home`; each connection runs in a task of its own. While `home` carries
/// no other connection, the new one stays on it: waking another thread to take it over costs
/// more than setting up the rest of its way. Connections that come while one is carried here
/// go to `carriers` in turn.
template <class Accept, class Carry>
asio::awaitable<void> acceptLoop(asio::io_context& home, Carriers& carriers, Accept accept,
                                 Carry carry) {
    // Touched only on `home`'s one thread: by this loop and by the end of what it carries.
    auto carriedAtHome = std::make_shared<int>(0);
    for (;;) {
        std::optional<tcp::socket> connection;
        try {
            auto accepting = accept();
            auto socket = co_await std::move(accepting);
            connection.emplace(std::move(socket));
        } catch (const std::exception& e) {
            out.fail(std::string("待ち受けが止まりました: ") + e.what());
        }
        if (*carriedAtHome == 0) {
            ++*carriedAtHome;
            asio::co_spawn(home, carry(std::move(*connection)),
                           [carriedAtHome](std::exception_ptr) { --*carriedAtHome; });
            continue;
        }
        // The connection moves to the loop that will carry it.
        auto& loop = carriers.next();
        asio::error_code ec;
        const auto protocol = connection->local_endpoint(ec).protocol();
        const auto handle = ec ? -1 : connection->release(ec);
        if (ec || handle < 0)
            continue;  // gone before it could be carried
        tcp::socket moved(loop, protocol, handle);
        asio::co_spawn(loop, carry(std::move(moved)), asio::detached);
    }
}

[[noreturn]] void runIO(asio::io_context& io) {
    io.run();
    // The accept loop never ends by itself; reaching this means the loop was lost.
    out.fail("待ち受けが止まりました: the event loop ended");
}

[[noreturn]] void serve(TailnetNode& node, const TailnetStatus& status, const FlagSet& flags) {
    asio::io_context io;
    const std::int64_t port = flags.integer("port");
    if (port < 0 || port > 65535)
        out.fail("tailnet で待ち受けられません: port " + std::to_string(port) + " out of range");
    std::shared_ptr<TailnetListener> listener;
    try {
        listener = node.listen(io.get_executor(), static_cast<std::uint16_t>(port));
    } catch (const std::exception& e) {
        out.fail(std::string("tailnet で待ち受けられません: ") + e.what());
    }
    out.emit({{"event", "ready"}, {"host", status.host()}, {"ip", status.ip()}, {"port", port}});
    const std::string forward = flags.text("forward");
    auto carry = [listener, forward](tcp::socket connection) -> asio::awaitable<void> {
        auto admitting = listener->admit(connection);
        const bool admitted = co_await std::move(admitting);
        if (!admitted) {
            asio::error_code ec;
            connection.close(ec);
            co_return;
        }
        DialOperation toForward = [forward]() -> asio::awaitable<tcp::socket> {
            const auto address = HostPort::split(forward);
            if (!address)
                throw asio::system_error(asio::error::invalid_argument);
            auto connecting = connectWithin(address->host, address->port, forwardTimeout);
            auto socket = co_await std::move(connecting);
            co_return socket;
        };
        auto carrying = pipe(std::move(connection), std::move(toForward));
        co_await std::move(carrying);
    };
    Carriers carriers;
    asio::co_spawn(io,
                   acceptLoop(io, carriers, [listener] { return listener->accept(); }, carry),
                   asio::detached);
    runIO(io);
}

[[noreturn]] void dial(TailnetNode& node, const TailnetStatus& status, const FlagSet& flags) {
    const std::string target = flags.text("target");
    if (target.empty())
        out.fail("--target が要ります");
    asio::io_context io;
    auto acceptor = std::make_shared<tcp::acceptor>(io);
    try {
        const auto address = HostPort::split(flags.text("listen"));
        if (!address)
            throw std::runtime_error("address " + flags.text("listen") + ": missing port");
        tcp::resolver resolver(io);
        const auto endpoints = resolver.resolve(address->host.empty() ? "0.0.0.0" : address->host,
                                                address->port, tcp::resolver::passive);
        const tcp::endpoint endpoint = *endpoints.begin();
        acceptor->open(endpoint.protocol());
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen();
    } catch (const std::exception& e) {
        out.fail(std::string("手元で待ち受けられません: ") + e.what());
    }
    const auto local = acceptor->local_endpoint();
    out.emit({{"event", "ready"},
              {"host", status.host()},
              {"ip", status.ip()},
              {"listen", joinHostPort(local.address().to_string(), std::to_string(local.port()))}});
    auto carry = [&node, target](tcp::socket connection) -> asio::awaitable<void> {
        DialOperation overTailnet = [&node, target] { return node.dial(target, dialDeadline); };
        auto carrying = pipe(std::move(connection), std::move(overTailnet));
        co_await std::move(carrying);
    };
    Carriers carriers;
    asio::co_spawn(io,
                   acceptLoop(io, carriers,
                              [acceptor] { return acceptor->async_accept(asio::use_awaitable); },
                              carry),
                   asio::detached);
    runIO(io);
}

int run(int argc, char** argv) {
    // A parent that went away must not kill us through a write: failures to write an event
    // line are ignored, and the life-line decides when to stop.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2)
        out.fail("使い方: qm-overlay serve|dial|peers …");
    const std::string role = argv[1];
    FlagSet flags("qm-overlay");
    defineFlags(flags);
    parseFlagsOrExit(flags, std::vector<std::string>(argv + 2, argv + argc));
    if (flags.boolean("lifeline"))
        startLifeline();
    if (flags.text("dir").empty())
        out.fail("--dir が要ります");

    TailnetSettings settings;
    settings.dir = flags.text("dir");
    settings.hostname = flags.text("hostname");
    settings.controlURL = flags.text("control");
    // The auth key comes only from the environment and stays in this process.
    if (const char* key = std::getenv("TS_AUTHKEY"))
        settings.authKey = key;
    ::unsetenv("TS_AUTHKEY");

    std::unique_ptr<TailnetNode> node;
    try {
        node = makeTailnetNode(settings);
    } catch (const std::exception& e) {
        out.fail(std::string("tailnet を始められません: ") + redacted(e.what(), settings.authKey));
    }
    try {
        node->start();
    } catch (const std::exception& e) {
        out.fail(node->libraryName() +
                 " を始められません: " + redacted(e.what(), settings.authKey));
    }
    const TailnetStatus status = waitRunning(*node);

    if (role == "dial")
        dial(*node, status, flags);
    if (role == "peers") {
        out.emit({{"event", "peers"}, {"peers", quillmerePeers(status)}});
        node->close();
        return 0;
    }
    if (role == "serve")
        serve(*node, status, flags);
    out.fail("知らない役です: " + role);
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) { return quillmere::run(argc, argv); }
