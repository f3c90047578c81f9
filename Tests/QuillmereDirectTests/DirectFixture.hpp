#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "ChildRun.hpp"
#include "QuillmereDirect/NodeKey.hpp"
#include "QuillmereTransfer/Box/BoxService.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "QuillmereTransferTests/FakeReceiver.hpp"
#include "Support/LoopbackServer.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {

inline std::string directProgram() { return std::string(QUILLMERE_HELPERS_DIR) + "/qm-direct"; }
inline std::string relayProgram() { return std::string(QUILLMERE_HELPERS_DIR) + "/qm-relay"; }

/// A library's HTTP side on loopback: the router of protocol v1 over a hand-over folder of its
/// own, behind the loopback test server.
struct LibraryServer {
    explicit LibraryServer(const std::filesystem::path& root);
    Box box;
    Identity library = Identity::make("本体の Mac");
    FakeReceiver receiver;
    BoxHTTP::Service service;
    LoopbackServer server;
};

/// A relay that lies: it welcomes every login without checking it, answers every lookup with
/// the addresses it was given, and forwards nothing. For checks that a dialler trusts only the
/// certificate of the key it dials, whatever the relay says.
class LyingRelay {
public:
    explicit LyingRelay(std::vector<asio::ip::udp::endpoint> candidates);
    ~LyingRelay();
    std::string address() const;

private:
    void serve();
    asio::io_context io_;
    asio::ip::udp::socket socket_{io_};
    std::vector<asio::ip::udp::endpoint> candidates_;
    std::thread thread_;
};

/// Passes UDP between one client and one server and counts the QUIC handshakes that pass
/// (Initial packets with distinct source connection ids).
class CountingProxy {
public:
    explicit CountingProxy(asio::ip::udp::endpoint server);
    ~CountingProxy();
    asio::ip::udp::endpoint address() const;
    int handshakes();

private:
    asio::awaitable<void> fromClient();
    asio::awaitable<void> fromServer();
    asio::io_context io_;
    asio::ip::udp::socket front_{io_};
    asio::ip::udp::socket back_{io_};
    asio::ip::udp::endpoint server_;
    asio::ip::udp::endpoint client_;
    std::mutex lock_;
    std::set<std::vector<std::uint8_t>> initials_;
    std::thread thread_;
};

/// Each test has a folder for the endpoints' state; carriers find each other on loopback only.
class DirectTest : public ::testing::Test {
protected:
    /// Starts qm-relay on 127.0.0.1 and makes the carriers started after it use it.
    void startRelay();
    /// The carriers' environment: discovery on loopback, and the relay when one runs.
    std::map<std::string, std::string> environment() const;
    /// A ready "serve" carrier with its state in <temp>/<name>, forwarding to `host`:`port`;
    /// its node code in `node`.
    std::unique_ptr<ChildRun> serve(const std::string& name, std::uint16_t port, std::string& node,
                                    const std::string& host = "127.0.0.1");
    /// A ready "dial" carrier towards `node`; its local address in `listen`.
    std::unique_ptr<ChildRun> dial(const std::string& name, const std::string& node,
                                   std::string& listen);

    TempDir temp{"quillmere-direct"};
    std::unique_ptr<ChildRun> relay;
    std::string relayAddress;
    std::map<std::string, std::string> extraEnvironment;
};

/// The UDP address of a running "serve" carrier with this node code, as a lying relay would
/// hand it out: the port it holds on 127.0.0.1 (its key-derived one unless that was taken).
asio::ip::udp::endpoint serveAddress(const ChildRun& run, const std::string& node);

/// One HTTP/1.0 exchange over plain TCP: sends `request`, half-closes, reads to the end (at
/// most 20 s between two reads); how the read ended goes to `ended`, when given.
std::string halfClosedExchange(const std::string& hostPort, const std::string& request,
                               asio::error_code* ended = nullptr);

}  // namespace quillmere::testing
