#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::testing {

/// A plain TCP client on 127.0.0.1 that sends exactly the bytes it is given, so that tests can
/// split, stall and cut requests where an HTTP client never would.
class RawConnection {
public:
    /// Connects to 127.0.0.1, from `from` (another loopback address, "127.0.0.2") when given.
    explicit RawConnection(std::uint16_t port, const char* from = nullptr);
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    bool connected() const { return fd_ >= 0; }
    /// All of `bytes`; false when the server no longer takes them.
    bool send(std::string_view bytes);
    /// Ends this side's sending (the server reads end of file).
    void finishSending();
    /// Whether the server still holds its side, without waiting: what it sent is read and
    /// dropped.
    bool stillOpen();

    struct Outcome {
        std::string bytes;    // everything the server sent
        bool closed = false;  // the server closed its side within the time
    };
    /// Reads until the server closes its side or `limit` passes.
    Outcome receive(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    int fd_ = -1;
};

/// The status of an HTTP answer's status line, or 0 when the bytes do not start with one.
int statusOf(const std::string& answer);
/// The bytes after the answer's head.
std::string bodyOf(const std::string& answer);

}  // namespace quillmere::testing
