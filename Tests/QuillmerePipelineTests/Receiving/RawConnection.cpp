/*
 * Drives one blocking TCP socket by hand. The constructor opens and connects it, and a failure to
 * open, bind or connect leaves fd_ at -1, which connected() shows and the destructor skips. send()
 * and receive() work on that descriptor, stillOpen() probes it without waiting, and
 * finishSending() shuts one direction so that an answer can still be read. The two free functions
 * take apart the text receive() collected.
 */
#include "QuillmerePipelineTests/Receiving/RawConnection.hpp"

#include <cerrno>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmere::testing {

RawConnection::RawConnection(std::uint16_t port, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bound before connecting, or the system would choose the source address; the source port
    // stays 0, so the system picks that.
    if (from) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
        // SIGPIPE, which would end the test program. After a short write the loop sends the rest.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawConnection::finishSending() { ::shutdown(fd_, SHUT_WR); }

bool RawConnection::stillOpen() {
    if (fd_ < 0)
        return false;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        // An emptied buffer means open; 0 is the server's end of file, and other errors count as
        // closed.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

RawConnection::Outcome RawConnection::receive(std::chrono::milliseconds limit) {
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return outcome;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return outcome;
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A reset connection counts as closed, too.
        if (n <= 0) {
            outcome.closed = true;
            return outcome;
        }
        outcome.bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

int statusOf(const std::string& answer) {
    // The prefix has 9 characters, so the code sits at 9 to 11: "HTTP/1.1 404 Not Found" gives
    // 404.
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12)
        return 0;
    return std::atoi(answer.substr(9, 3).c_str());
}

std::string bodyOf(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace quillmere::testing
