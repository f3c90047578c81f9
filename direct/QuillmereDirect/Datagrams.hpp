#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include <asio/ip/udp.hpp>
#include <sys/socket.h>

namespace quillmere::datagrams {

/// Most datagrams handed to the system in one call.
inline constexpr std::size_t maxSegments = 64;
/// Most bytes handed to the system in one call: what one UDP datagram over IPv4 may carry.
inline constexpr std::size_t maxBlock = 65000;

/// How many datagrams of `segmentSize` bytes go in one call: a block filled to this many is
/// sent whole, one more would be cut into two calls.
constexpr std::size_t segmentsPerBlock(std::size_t segmentSize) {
    if (segmentSize == 0)
        return maxSegments;
    const std::size_t fit = maxBlock / segmentSize;
    return fit == 0 ? 1 : fit < maxSegments ? fit : maxSegments;
}

/// Lets the system hand over runs of datagrams of one sender as one block (UDP_GRO), which
/// `receiveWaiting` cuts back into the datagrams as they were sent. False when the system
/// cannot; datagrams then come one at a time, to the same effect.
bool enableCoalescedReceive(asio::ip::udp::socket& socket);

/// Reads, without waiting, what is waiting on the socket, until about `budget` datagrams came
/// (a block is not cut short), and gives each datagram with its sender to `take`, in the order
/// they came. The datagrams lie in `buffer` until the next read: `afterRead` (when given) is
/// called once those of one read were all taken, before the buffer is read into again. Returns
/// how many reads brought something; 0 when nothing was waiting.
std::size_t receiveWaiting(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                           std::size_t budget,
                           const std::function<void(const asio::ip::udp::endpoint& from,
                                                    std::span<const std::uint8_t> data)>& take,
                           const std::function<void()>& afterRead = {});

/// Sends `data` as datagrams of `segmentSize` bytes each (the last may be shorter) to `to`, in
/// one system call where the system can cut them up itself (UDP_SEGMENT), one call per datagram
/// where it cannot. A datagram the system refuses (no route, a full buffer) is dropped, as a
/// lost datagram would be.
void sendSegments(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                  std::span<const std::uint8_t> data, std::size_t segmentSize);
/// The same on a socket's descriptor, for code that holds no asio socket.
void sendSegments(int fd, const sockaddr* to, socklen_t toLength,
                  std::span<const std::uint8_t> data, std::size_t segmentSize);

}  // namespace quillmere::datagrams
