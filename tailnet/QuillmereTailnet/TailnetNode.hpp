#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio.hpp>

namespace quillmere {

/// What the node library reports as going wrong; `what()` is the text passed on to the user.
class TailnetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Set once before the node starts.
struct TailnetSettings {
    std::filesystem::path dir;  // keys and the sign-in record live here (files 0600)
    std::string hostname = "quillmere";
    std::string controlURL;  // empty: the hosted coordination service
    std::string authKey;     // from TS_AUTHKEY only; never written anywhere
};

/// One machine as the tailnet reports it.
struct TailnetPeer {
    std::string hostName;                // the host name the machine reports for itself
    std::string dnsName;                 // its tailnet DNS name, ending in "."
    std::vector<std::string> addresses;  // its tailnet addresses as text
    bool online = false;
    bool operator==(const TailnetPeer&) const = default;
};

/// A snapshot of the node's state.
struct TailnetStatus {
    std::string backendState;                  // "NeedsLogin", "NeedsMachineAuth", "Running", …
    std::string authURL;                       // the sign-in address; empty when none
    std::vector<std::string> addresses;        // the node's own tailnet addresses
    std::optional<TailnetPeer> self;           // the node's own record
    std::map<std::string, TailnetPeer> peers;  // by the peer's public key

    /// The own DNS name without one final ".", or "" when the node does not know itself yet.
    std::string host() const;
    /// The first IPv4 address among the node's own addresses, or "".
    std::string ip() const;
};

/// The first IPv4 address among `addresses` as dotted text, or "".
std::string firstIPv4(const std::vector<std::string>& addresses);

/// Connections arriving over the tailnet on the node's tailnet addresses.
class TailnetListener {
public:
    virtual ~TailnetListener() = default;
    /// The next raw connection; throws std::system_error when the listener has stopped.
    virtual asio::awaitable<asio::ip::tcp::socket> accept() = 0;
    /// Whether a connection `accept` gave really came over the tailnet (run per connection, in
    /// its own task, so a slow stranger holds up no one). A refused connection is closed.
    virtual asio::awaitable<bool> admit(asio::ip::tcp::socket& connection) = 0;
};

/// A tailnet node the carrier runs on. Status reads and starting block the caller; listening
/// and dialling run on the caller's Asio executor.
class TailnetNode {
public:
    virtual ~TailnetNode() = default;

    /// The word that names the node library in messages.
    virtual std::string libraryName() const = 0;
    /// Brings the node up; throws TailnetError when it cannot run. A second call gives the
    /// first result again.
    virtual void start() = 0;
    /// Makes the handle for status reads ready (starting the node if needed); throws
    /// TailnetError with the start error or why the node cannot be read.
    virtual void openClient() = 0;
    /// The full status, peers included; throws TailnetError (often only transiently).
    virtual TailnetStatus status() = 0;
    /// A listener for TCP on `port` on the node's tailnet addresses only; throws
    /// std::system_error or TailnetError.
    virtual std::unique_ptr<TailnetListener> listen(asio::any_io_executor executor,
                                                    std::uint16_t port) = 0;
    /// A TCP connection over the tailnet to "name:port" or "address:port", or
    /// std::system_error (timed_out when `deadline` passes first).
    virtual asio::awaitable<asio::ip::tcp::socket>
    dial(std::string target, std::chrono::steady_clock::duration deadline) = 0;
    /// Leaves the tailnet cleanly.
    virtual void close() = 0;
};

/// The node backend for this run: the system's tailnet daemon through its local API, unless the
/// environment variable QUILLMERE_TAILNET is "loopnet", which selects the loopback test tailnet
/// (its coordinator at `controlURL`, which must be an http address on 127.0.0.1). Throws
/// TailnetError for an unknown backend word or a loopback coordinator elsewhere.
std::unique_ptr<TailnetNode> makeTailnetNode(TailnetSettings settings);

/// `text` with every occurrence of `secret` replaced by "***" (nothing when `secret` is empty):
/// error texts that may echo a request must never carry the auth key.
std::string redacted(std::string text, const std::string& secret);

}  // namespace quillmere
