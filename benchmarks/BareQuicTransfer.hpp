#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace quillmere::benchmarks {

/// The yardstick for the QUIC carrier: the same upload with nothing but ngtcp2 and GnuTLS, a
/// client and a server on loopback UDP, each on a thread of its own as the two carriers are.
/// Like the carriers, both sleep until there is something to do: the client between uploads,
/// the server until a datagram or its connection's next expiry. A client on the caller's
/// thread, kept busy by the other paths' uploads in between, never slept, and only the carriers
/// paid for waking: on the 8-core build computer a carrier pair moved 10 MiB uploads 0.2 s
/// apart at about half the speed of back-to-back ones.
/// One connection (its handshake made by the constructor, outside any measurement), one
/// bidirectional stream per upload: the client sends the bytes and the end of the stream, the
/// server answers with the count it received and ends its side, as the carriers' sink does.
/// Both sides use the carrier's TLS priorities, packet size and windows, and its batched socket
/// I/O: packets go out in blocks of up to 64 datagrams per call that the system cuts up
/// (UDP_SEGMENT), and arrive as blocks that are cut up again (UDP_GRO).
class BareQuicTransfer {
public:
    BareQuicTransfer();
    ~BareQuicTransfer();
    BareQuicTransfer(const BareQuicTransfer&) = delete;
    BareQuicTransfer& operator=(const BareQuicTransfer&) = delete;

    /// Sends `data` on a new stream and returns the server's count of the bytes it received;
    /// throws std::runtime_error when the connection fails.
    std::uint64_t upload(std::span<const std::uint8_t> data);
    /// The same with the carriers' two TCP legs: the client reads the bytes from a loopback TCP
    /// connection (written by a thread of its own), and the server writes what arrives to
    /// another (read by a counting thread). Returns the count that reached that reader.
    std::uint64_t uploadThroughTcp(std::span<const std::uint8_t> data);
    /// CPU seconds of the transfer's own two threads: the client's and the server's. The TCP
    /// legs' writer and reader are not counted, as the carriers' local program and sink are not.
    double cpuSeconds() const;

    struct Peer;

private:
    /// One upload on a new stream, on the client's thread.
    std::uint64_t transfer(std::span<const std::uint8_t> data);
    /// Runs `job` on the client's thread and waits for its result (or its exception).
    std::uint64_t onClient(const std::function<std::uint64_t()>& job);
    void stopServer();
    std::unique_ptr<Peer> server_, client_;
    std::thread serverThread_, clientThread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<std::uint64_t()>* job_ = nullptr;
    std::uint64_t result_ = 0;
    std::exception_ptr failure_;
    bool jobDone_ = false;
    std::atomic<bool> stopping_{false};
};

}  // namespace quillmere::benchmarks
