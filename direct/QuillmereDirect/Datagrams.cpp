#include "QuillmereDirect/Datagrams.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace quillmere::datagrams {

namespace {

/// Whether the system cuts up blocks for us; cleared at the first refusal, for the rest of the
/// process.
std::atomic<bool> segmentingWorks{true};

void sendOne(int fd, const sockaddr* to, socklen_t toLength, std::span<const std::uint8_t> data) {
    ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT, to, toLength);
}

/// One block of datagrams of `segmentSize`; false when the system refuses to cut it up.
bool sendBlock(int fd, const sockaddr* to, socklen_t toLength, std::span<const std::uint8_t> block,
               std::size_t segmentSize) {
    iovec iov{const_cast<std::uint8_t*>(block.data()), block.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to);
    message.msg_namelen = toLength;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segmentSize);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    if (::sendmsg(fd, &message, MSG_DONTWAIT) >= 0)
        return true;
    // A full buffer or a missing route loses the block, as it would lose its datagrams; only a
    // system (or device) that cannot cut up blocks is answered by sending them one by one.
    return errno != EIO && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOPROTOOPT;
}

}  // namespace

bool enableCoalescedReceive(asio::ip::udp::socket& socket) {
    const int on = 1;
    return ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::size_t receiveWaiting(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                           std::size_t budget,
                           const std::function<void(const asio::ip::udp::endpoint& from,
                                                    std::span<const std::uint8_t> data)>& take,
                           const std::function<void()>& afterRead) {
    const int fd = socket.native_handle();
    std::size_t reads = 0, taken = 0, failures = 0;
    while (taken < budget) {
        asio::ip::udp::endpoint from;
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_name = from.data();
        message.msg_namelen = static_cast<socklen_t>(from.capacity());
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            // A reported error of an earlier datagram (ICMP) is taken once: go on reading. An
            // error that stays (the socket itself failing) must not spin here.
            if (++failures > budget)
                break;
            continue;
        }
        ++reads;
        from.resize(message.msg_namelen);
        std::size_t segment = static_cast<std::size_t>(n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                if (size > 0)
                    segment = static_cast<std::size_t>(size);
            }
        const std::span<const std::uint8_t> block(buffer.data(), static_cast<std::size_t>(n));
        if (block.empty()) {
            take(from, block);
            ++taken;
        }
        for (std::size_t at = 0; at < block.size(); at += segment, ++taken)
            take(from, block.subspan(at, std::min(segment, block.size() - at)));
        if (afterRead)
            afterRead();
    }
    return reads;
}

void sendSegments(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                  std::span<const std::uint8_t> data, std::size_t segmentSize) {
    sendSegments(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size()), data,
                 segmentSize);
}

void sendSegments(int fd, const sockaddr* to, socklen_t toLength,
                  std::span<const std::uint8_t> data, std::size_t segmentSize) {
    if (segmentSize == 0 || data.size() <= segmentSize) {
        sendOne(fd, to, toLength, data);
        return;
    }
    const std::size_t perBlock = segmentsPerBlock(segmentSize) * segmentSize;
    for (std::size_t at = 0; at < data.size();) {
        const auto block = data.subspan(at, std::min(perBlock, data.size() - at));
        at += block.size();
        if (block.size() > segmentSize && segmentingWorks) {
            if (sendBlock(fd, to, toLength, block, segmentSize))
                continue;
            segmentingWorks = false;
        }
        for (std::size_t s = 0; s < block.size(); s += segmentSize)
            sendOne(fd, to, toLength, block.subspan(s, std::min(segmentSize, block.size() - s)));
    }
}

}  // namespace quillmere::datagrams
