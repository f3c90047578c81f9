#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::loopnet {

/// The loopback test tailnet's data plane: each node owns one loopback address 127.100.x.y, and
/// every connection to it opens with this preamble, so only members of the tailnet get through.
///
/// Layout (63 bytes): "QMLN" and version 1; the sender's tailnet address (4 bytes); the
/// receiver's tailnet address (4); the receiver's port (2, big-endian); 16 random bytes; an
/// HMAC-SHA256 over everything before it, keyed with the tailnet's key, which the coordinator
/// hands to running members only.
struct Preamble {
    static constexpr std::size_t size = 63;
    std::array<std::uint8_t, 4> from{};
    std::array<std::uint8_t, 4> to{};
    std::uint16_t port = 0;

    /// The bytes to send, with a fresh nonce.
    std::array<std::uint8_t, size> seal(const std::string& tailnetKey) const;
    /// The preamble in `bytes` when its tag checks with `tailnetKey`.
    static std::optional<Preamble> open(const std::array<std::uint8_t, size>& bytes,
                                        const std::string& tailnetKey);
};

/// Four bytes of an IPv4 address written in its one canonical form (four decimal parts 0 to 255,
/// no leading zeros); absent for anything else.
std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(std::string_view text);

/// `count` random bytes as lower-case hexadecimal.
std::string randomHex(std::size_t count);
/// SHA-256 of `text` as lower-case hexadecimal.
std::string sha256Hex(std::string_view text);

/// The DNS suffix of names on the loopback tailnet.
inline constexpr std::string_view dnsSuffix = ".loopnet.test.";

}  // namespace quillmere::loopnet
