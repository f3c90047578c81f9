/*
 * Serves as a tailnet node by asking the system's daemon over its unix socket. Status data flows
 * from call(), which makes the HTTP request, through parseStatus(), which turns the JSON into a
 * snapshot; openClient() and listen() both rest on that path. Dialling does not touch the daemon:
 * it splits the target and opens an ordinary system connection. Failures of the local API come out
 * as TailnetError, those of dialling as asio::system_error.
 */
#include "QuillmereTailnet/DaemonNode.hpp"

#include <cstdlib>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "QuillmereCarrier/HostPort.hpp"
#include "QuillmereCarrier/Pipe.hpp"
#include "QuillmereTailnet/LocalHTTP.hpp"

namespace quillmere {

namespace {

using Json = nlohmann::json;
using asio::ip::tcp;

// A missing key or a value that is not an array gives an empty list, and entries that are not
// strings are skipped, so an odd document loses fields instead of failing.
std::vector<std::string> texts(const Json& object, const char* key) {
    std::vector<std::string> out;
    if (const auto it = object.find(key); it != object.end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_string())
                out.push_back(v.get<std::string>());
    return out;
}

std::string text(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

TailnetPeer peerFrom(const Json& j) {
    TailnetPeer p;
    p.hostName = text(j, "HostName");
    p.dnsName = text(j, "DNSName");
    p.addresses = texts(j, "TailscaleIPs");
    const auto online = j.find("Online");
    // The type is checked before get<bool>(), which throws on anything but a boolean; a peer
    // without the field counts as offline.
    p.online = online != j.end() && online->is_boolean() && online->get<bool>();
    return p;
}

bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

/// The daemon accepts connections on the tailnet address itself: only tailnet traffic reaches
/// it there, so nothing more is checked.
class DaemonListener : public TailnetListener {
public:
    // Each step throws asio::system_error on failure, for example when the address is not on this
    // computer or the port is taken, so a constructed listener is already listening.
    DaemonListener(asio::any_io_executor executor, const tcp::endpoint& endpoint)
        : acceptor_(executor) {
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
    }
    asio::awaitable<tcp::socket> accept() override {
        co_return co_await acceptor_.async_accept(asio::use_awaitable);
    }
    asio::awaitable<bool> admit(tcp::socket&) override { co_return true; }

private:
    tcp::acceptor acceptor_;
};

}  // namespace

DaemonNode::DaemonNode(TailnetSettings settings) : settings_(std::move(settings)) {
    // A path from the environment is taken unchecked, and start() reports it if no socket is
    // there. An empty variable counts as unset.
    if (const char* path = std::getenv("QUILLMERE_TAILSCALED_SOCKET"); path && *path) {
        socket_ = path;
        return;
    }
    // This default stands when neither candidate is a socket, so that the error of start() has a
    // path to name.
    socket_ = "/var/run/tailscale/tailscaled.sock";
    for (const char* candidate :
         {"/var/run/tailscale/tailscaled.sock", "/run/tailscale/tailscaled.sock"})
        if (isSocket(candidate)) {
            socket_ = candidate;
            break;
        }
}

// The socket is looked for once and the outcome kept: after a failure every later call throws the
// same error, even if the daemon has appeared since.
void DaemonNode::start() {
    std::lock_guard guard(lock_);
    if (!started_) {
        started_ = true;
        if (!isSocket(socket_))
            startError_ = "no tailnet daemon listens on " + socket_;
    }
    if (startError_)
        throw TailnetError(*startError_);
}

void DaemonNode::openClient() {
    start();
    status();  // a daemon that does not answer its local API cannot be read at all
}

std::string DaemonNode::call(const std::string& method, const std::string& path,
                             const std::string& body) {
    try {
        const auto reply = localHTTP(method, "http://local-tailscaled.sock" + path, body, socket_,
                                     std::chrono::seconds(5), {"Sec-Tailscale: localapi"});
        if (reply.status != 200)
            throw TailnetError("the local API answered " + std::to_string(reply.status) + " to " +
                               path);
        return reply.body;
    } catch (const TailnetError& e) {
        // This also catches the error thrown just above, so each TailnetError leaving here has
        // gone through redacted() with the auth key.
        throw TailnetError(redacted(e.what(), settings_.authKey));
    }
}

TailnetStatus DaemonNode::parseStatus(const std::string& body) {
    // With exceptions off, broken JSON gives a discarded value, which is not an object either, so
    // one check covers both cases.
    const auto j = Json::parse(body, nullptr, false);
    if (!j.is_object())
        throw TailnetError("the local API's status is not a JSON object");
    TailnetStatus s;
    s.backendState = text(j, "BackendState");
    s.authURL = text(j, "AuthURL");
    s.addresses = texts(j, "TailscaleIPs");
    if (const auto it = j.find("Self"); it != j.end() && it->is_object())
        s.self = peerFrom(*it);
    if (const auto it = j.find("Peer"); it != j.end() && it->is_object())
        for (auto p = it->begin(); p != it->end(); ++p)
            if (p.value().is_object())
                s.peers[p.key()] = peerFrom(p.value());
    return s;
}

TailnetStatus DaemonNode::status() {
    auto s = parseStatus(call("GET", "/localapi/v0/status"));
    // The flag is set before the request, so this object asks once at most, even if asking fails.
    // The snapshot was read earlier and goes back unchanged; a link the daemon makes now shows in
    // a later status(). A failed request is dropped because the snapshot is still valid.
    if (s.backendState == "NeedsLogin" && s.authURL.empty() && !loginAsked_) {
        // A daemon that waits for a sign-in gives its link only once asked; with an auth key it
        // signs in by itself.
        loginAsked_ = true;
        try {
            if (!settings_.authKey.empty())
                call("POST", "/localapi/v0/start", Json{{"AuthKey", settings_.authKey}}.dump());
            else
                call("POST", "/localapi/v0/login-interactive");
        } catch (const TailnetError&) {
        }
    }
    return s;
}

std::unique_ptr<TailnetListener> DaemonNode::listen(asio::any_io_executor executor,
                                                    std::uint16_t port) {
    // The address is read afresh for each listener. IPv4 is preferred; a node with only other
    // addresses uses its first one.
    const auto s = status();
    std::string address = firstIPv4(s.addresses);
    if (address.empty() && !s.addresses.empty())
        address = s.addresses.front();
    if (address.empty())
        throw TailnetError("the node has no tailnet address");
    return std::make_unique<DaemonListener>(executor,
                                            tcp::endpoint(asio::ip::make_address(address), port));
}

asio::awaitable<tcp::socket> DaemonNode::dial(std::string target,
                                              std::chrono::steady_clock::duration deadline) {
    const auto split = HostPort::split(target);
    // Only the form is checked here. The port may be a service name, which connectWithin() hands
    // to the resolver.
    if (!split)
        throw asio::system_error(asio::error::invalid_argument);
    auto connecting = connectWithin(split->host, split->port, deadline);
    auto socket = co_await std::move(connecting);
    co_return socket;
}

}  // namespace quillmere
