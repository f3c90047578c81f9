/*
 * Runs a tailnet node that learns everything from a coordinator over HTTP polls and carries its
 * traffic over TCP connections opened by a sealed preamble. poll() turns an answer into a status
 * for the caller and a View that replaces view_ under lock_; listeners and dials work from copies
 * of that View. start() has to come first, because it loads or creates the node key that polls
 * send. The first poll that reports "Running" also starts a thread that keeps polling until
 * close() joins it.
 */
#include "QuillmereTailnet/LoopnetNode.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "QuillmereCarrier/HostPort.hpp"
#include "QuillmereCarrier/Pipe.hpp"
#include "QuillmereTailnet/LocalHTTP.hpp"
#include "QuillmereTailnet/LoopnetWire.hpp"

namespace quillmere {

namespace {

using Json = nlohmann::json;
using asio::ip::tcp;

// Longest time admit() gives a new connection to deliver its whole preamble.
constexpr auto preambleWait = std::chrono::seconds(5);

/// Writes a private file whole (mode 0600 from its creation, never wider).
void writePrivateFile(const std::filesystem::path& path, const std::string& text) {
    // The text goes to a side file first and is renamed over the target, so a reader finds the old
    // content or the new, not half of either.
    const auto temporary = path.string() + ".tmp";
    // The mode passed here counts only when the file is created; the fchmod below narrows a
    // temporary file that was already there.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw TailnetError(path.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    // A short write counts as a failure, which keeps truncated text from being renamed into place.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0)
        throw TailnetError(path.string() + ": " + std::strerror(errno));
}

// A file that cannot be opened gives an empty string, which start() treats like a key of the wrong
// length.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Absent fields become empty or false, and entries of the address list that are not strings are
// skipped.
TailnetPeer peerFrom(const Json& j) {
    TailnetPeer p;
    p.hostName = j.value("hostName", "");
    p.dnsName = j.value("dnsName", "");
    if (const auto it = j.find("addresses"); it != j.end() && it->is_array())
        for (const auto& a : *it)
            if (a.is_string())
                p.addresses.push_back(a.get<std::string>());
    p.online = j.value("online", false);
    return p;
}

// accept() hands out raw connections; admit() decides whether one belongs to the tailnet. The node
// is held by reference and must outlive its listeners.
class LoopnetListener : public TailnetListener {
public:
    LoopnetListener(asio::any_io_executor executor, LoopnetNode& node, std::uint16_t port)
        : acceptor_(executor), node_(node), port_(port) {
        const auto view = node.view();
        const tcp::endpoint endpoint(asio::ip::make_address(view.dataAddress), port);
        acceptor_.open(endpoint.protocol());
        // Has to be set before bind to have an effect; it lets the port be bound again while old
        // connections are still winding down.
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
    }

    asio::awaitable<tcp::socket> accept() override {
        co_return co_await acceptor_.async_accept(asio::use_awaitable);
    }

    // Passes a connection only if the preamble arrives in time, its tag fits the tailnet key, it
    // names this address and port, and its sender is a listed peer. A preamble sealed for port 80
    // is therefore refused by a listener on port 443.
    asio::awaitable<bool> admit(tcp::socket& connection) override {
        std::array<std::uint8_t, loopnet::Preamble::size> bytes{};
        {
            // A stranger that sends nothing is not waited for.
            Deadline deadline(co_await asio::this_coro::executor, preambleWait, [&connection] {
                // Closing the socket ends the pending read with an error, and that is what stops
                // the wait.
                asio::error_code ec;
                connection.close(ec);
            });
            // The error comes back as a value, so a timeout or an early hang-up ends in false
            // rather than an exception.
            auto [error, n] = co_await asio::async_read(
                connection, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
            if (error || n != bytes.size())
                co_return false;
        }
        auto view = node_.view();
        const auto preamble = loopnet::Preamble::open(bytes, view.tailnetKey);
        if (!preamble || preamble->port != port_ ||
            loopnet::ipv4Bytes(view.address) != preamble->to)
            co_return false;
        if (knows(view, preamble->from))
            co_return true;
        // A machine that joined since the last refresh: ask the coordinator once more.
        try {
            node_.status();
        } catch (const std::exception&) {
            co_return false;
        }
        // Needs a new copy of the View, since the one above was taken before the poll.
        co_return knows(node_.view(), preamble->from);
    }

private:
    static bool knows(const LoopnetNode::View& view, const std::array<std::uint8_t, 4>& from) {
        for (const auto& [address, data] : view.peerData)
            if (loopnet::ipv4Bytes(address) == from)
                return true;
        return false;
    }

    tcp::acceptor acceptor_;
    LoopnetNode& node_;
    std::uint16_t port_;
};

}  // namespace

LoopnetNode::LoopnetNode(TailnetSettings settings) : settings_(std::move(settings)) {}

LoopnetNode::~LoopnetNode() { close(); }

// Does its work once, under startLock_. Later calls return at once or throw the stored error
// again, so a failed start is not retried on the same object.
void LoopnetNode::start() {
    std::lock_guard guard(startLock_);
    if (started_) {
        if (startError_)
            throw TailnetError(*startError_);
        return;
    }
    started_ = true;
    try {
        std::error_code ec;
        std::filesystem::create_directories(settings_.dir, ec);
        if (ec)
            throw TailnetError(settings_.dir.string() + ": " + ec.message());
        ::chmod(settings_.dir.c_str(), 0700);
        const auto keyFile = settings_.dir / "node.key";
        nodeKey_ = readFile(keyFile);
        while (!nodeKey_.empty() && (nodeKey_.back() == '\n' || nodeKey_.back() == '\r'))
            nodeKey_.pop_back();
        // 32 random bytes make 64 hexadecimal digits. Any other length, including 0 for a missing
        // file, leads to a new key that replaces the file.
        if (nodeKey_.size() != 64) {
            nodeKey_ = loopnet::randomHex(32);
            writePrivateFile(keyFile, nodeKey_ + "\n");
        }
    } catch (const std::exception& e) {
        startError_ = e.what();
        throw TailnetError(*startError_);
    }
}

void LoopnetNode::openClient() { start(); }

TailnetStatus LoopnetNode::status() { return poll(); }

// Runs for callers of status(), for admit() and for the refresh thread. The request is made
// without holding lock_, so view() does not wait for the network, and every failure throws before
// view_ is touched, which keeps the last good View.
TailnetStatus LoopnetNode::poll() {
    Json request = {{"key", nodeKey_}, {"hostname", settings_.hostname}};
    if (!settings_.authKey.empty())
        request["authkey"] = settings_.authKey;
    LocalHTTPReply reply;
    try {
        reply = localHTTP("POST", settings_.controlURL + "/machine/poll", request.dump());
    } catch (const TailnetError& e) {
        throw TailnetError(redacted(e.what(), settings_.authKey));
    }
    // With exceptions turned off, a malformed body parses to a discarded value that is not an
    // object, so it ends in the same error as a bad status.
    const auto answer = Json::parse(reply.body, nullptr, false);
    if (reply.status != 200 || !answer.is_object())
        throw TailnetError("the coordinator answered " + std::to_string(reply.status));

    TailnetStatus status;
    status.backendState = answer.value("state", "");
    status.authURL = answer.value("authURL", "");
    if (const auto it = answer.find("addresses"); it != answer.end() && it->is_array())
        for (const auto& a : *it)
            if (a.is_string())
                status.addresses.push_back(a.get<std::string>());
    if (const auto it = answer.find("self"); it != answer.end() && it->is_object())
        status.self = peerFrom(*it);

    View fresh;
    fresh.address = status.addresses.empty() ? "" : status.addresses.front();
    fresh.dataAddress = answer.value("data", "");
    fresh.tailnetKey = answer.value("tailnetKey", "");
    if (const auto it = answer.find("peers"); it != answer.end() && it->is_array())
        for (const auto& p : *it) {
            if (!p.is_object())
                continue;
            const auto peer = peerFrom(p);
            status.peers[p.value("id", "")] = peer;
            if (peer.addresses.empty())
                continue;
            // The first address is the peer's key in both maps. A peer without one still appears
            // in the status but cannot be dialled.
            const auto& address = peer.addresses.front();
            fresh.peerData[address] = p.value("data", "");
            std::string dns = peer.dnsName;
            // For "web.loopnet.test." the entries are that name, "web.loopnet.test" and "web".
            fresh.names[dns] = address;
            if (!dns.empty() && dns.back() == '.')
                dns.pop_back();
            fresh.names[dns] = address;
            fresh.names[dns.substr(0, dns.find('.'))] = address;
            // emplace leaves an existing entry alone, so a DNS label beats a reported host name.
            // If a second machine also reports "web" but is named "web-1", "web" still leads to
            // the first, in whichever order they are listed.
            fresh.names.emplace(peer.hostName, address);
        }

    // Carries the decision out of the lock, so the file is written and the thread started without
    // holding it. recorded_ changes only once, so refresher_ is never assigned over a running
    // thread, which would terminate the program.
    bool record = false;
    {
        std::lock_guard guard(lock_);
        view_ = std::move(fresh);
        if (status.backendState == "Running" && !recorded_) {
            recorded_ = true;
            record = true;
        }
    }
    if (record) {
        // The sign-in is remembered by the coordinator under the node key; this record says
        // which tailnet and name the key belongs to, for the next run and for the user.
        const Json signin = {{"control", settings_.controlURL},
                             {"hostname", settings_.hostname},
                             {"host", status.host()},
                             {"ip", status.ip()}};
        // The node works without this record, so a failed write does not fail the poll.
        try {
            writePrivateFile(settings_.dir / "signin.json", signin.dump() + "\n");
        } catch (const TailnetError&) {
        }
        refresher_ = std::thread([this] { refreshLoop(); });
    }
    return status;
}

void LoopnetNode::refreshLoop() {
    // Keeps the peer list and the tailnet key fresh for dials and listeners, and keeps this
    // node online in everyone else's list.
    while (!stopping_) {
        // Ten naps of 100 ms put about a second between polls, yet let close() be noticed within
        // about a tenth of a second when no request is under way.
        for (int i = 0; i < 10 && !stopping_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (stopping_)
            break;
        // An exception leaving the thread would end the program; a failed round just leaves the
        // previous View until the next one.
        try {
            poll();
        } catch (const std::exception&) {
        }
    }
}

LoopnetNode::View LoopnetNode::view() const {
    std::lock_guard guard(lock_);
    return view_;
}

std::unique_ptr<TailnetListener> LoopnetNode::listen(asio::any_io_executor executor,
                                                     std::uint16_t port) {
    // The data-plane address comes from a poll, so start() alone is not enough: status() must have
    // succeeded before listening.
    if (view().dataAddress.empty())
        throw TailnetError("the node has no data-plane address");
    return std::make_unique<LoopnetListener>(executor, *this, port);
}

asio::awaitable<tcp::socket> LoopnetNode::dial(std::string target,
                                               std::chrono::steady_clock::duration deadline) {
    const auto split = HostPort::split(target);
    const auto port = split ? split->number() : std::nullopt;
    if (!port)
        throw asio::system_error(asio::error::invalid_argument);
    const auto current = view();
    std::string address = split->host;
    // Text that is not a canonical IPv4 address is looked up as a name.
    if (!loopnet::ipv4Bytes(address)) {
        const auto it = current.names.find(address);
        if (it == current.names.end())
            throw asio::system_error(asio::error::host_not_found);
        address = it->second;
    }
    // A listed peer can have an empty data address; its name resolves, but the dial ends here as
    // unreachable.
    const auto data = current.peerData.find(address);
    if (data == current.peerData.end() || data->second.empty() || current.tailnetKey.empty())
        throw asio::system_error(asio::error::host_unreachable);
    std::string dataHost = data->second;
    std::string dataPort = std::to_string(*port);
    auto connecting = connectWithin(std::move(dataHost), std::move(dataPort), deadline);
    auto socket = co_await std::move(connecting);
    loopnet::Preamble preamble;
    preamble.from = loopnet::ipv4Bytes(current.address).value_or(std::array<std::uint8_t, 4>{});
    preamble.to = *loopnet::ipv4Bytes(address);
    preamble.port = *port;
    const auto bytes = preamble.seal(current.tailnetKey);
    // No reply is awaited, so a returned socket does not yet mean that the peer has admitted it.
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
    co_return socket;
}

// The flag must be set before the join, or the loop would never end. A repeated call finds no
// thread left to join.
void LoopnetNode::close() {
    stopping_ = true;
    if (refresher_.joinable())
        refresher_.join();
}

}  // namespace quillmere
