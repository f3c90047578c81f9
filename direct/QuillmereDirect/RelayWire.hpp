#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "QuillmereDirect/NodeKey.hpp"

namespace quillmere {

/// The datagrams that endpoints and the relay exchange on the endpoints' QUIC sockets. Each
/// starts with a zero byte, then one byte of message type and the body. QUIC sets the
/// second-highest bit of a packet's first byte, except where the peers agreed to leave it
/// clear now and then (RFC 9287): see `isRelayMessage` for how one socket carries both.
///
/// Login: the endpoint says who it is (`hello`), the relay answers with a challenge bound to
/// the endpoint's address and key and to the time, and the endpoint proves its key by signing
/// it together with the addresses it offers and the keys of its own peers (`login`); the relay
/// then knows the endpoint at that address (`welcome`, with the address the relay sees), and
/// forwards to it what those peers send ahead of what anyone else does. An endpoint whose peers
/// change logs in again at once. Only a logged-in address may look up
/// other endpoints (`lookup` → `found` or `unknown`) and have datagrams forwarded (`send` →
/// `from`). The relay never sees more than the QUIC ciphertext it forwards.
///
/// Discovery on one network: `who` (sent to the discovery group) asks the endpoint with a key
/// to answer with `here` from its QUIC socket.
namespace relayWire {

enum class Type : std::uint8_t {
    hello = 1,
    challenge = 2,
    login = 3,
    welcome = 4,
    lookup = 5,
    found = 6,
    unknown = 7,
    send = 8,
    from = 9,
    who = 10,
    here = 11,
};

using Nonce = std::array<std::uint8_t, 32>;
using Address = asio::ip::udp::endpoint;

struct Message {
    Type type = Type::hello;
    NodePublicKey key{};                // hello, login: own key; lookup, found, unknown, send: the
                                        // target; from: the source; who, here: the key asked for
    Nonce nonce{};                      // challenge, login
    NodeSignature signature{};          // login
    std::vector<Address> addresses;     // login: offered; found: the candidates; welcome: the
                                        // address the relay sees
    std::vector<std::uint8_t> payload;  // send, from: one QUIC datagram
    std::vector<NodePublicKey> peers;   // login: the keys the endpoint has a connection with or
                                        // dials (none: written as the login was before)
    bool operator==(const Message&) const = default;
};

/// Largest number of addresses in one message; more are left out when encoding and refused when
/// decoding.
inline constexpr std::size_t maxAddresses = 16;
/// Largest number of peers in one login; more are left out when encoding and refused when
/// decoding.
inline constexpr std::size_t maxPeers = 16;

/// Whether the datagram starts as a relay message does, and is no QUIC packet that sets its
/// fixed bit.
inline bool isRelayMessage(std::span<const std::uint8_t> datagram) {
    return !datagram.empty() && datagram[0] == 0;
}

/// Whether a datagram that came to an endpoint is a relay message rather than a QUIC packet of
/// one of its connections. ngtcp2 always lets the peer clear the fixed bit of its short
/// packets (RFC 9287), and a peer that does starts about one packet in 32 with a zero byte, as
/// relay messages start. Such a datagram whose `cidLength` bytes after the first, where a short
/// packet carries its connection id, are the id of a connection of the endpoint
/// (`isConnectionID`) is that connection's packet.
bool isRelayMessage(std::span<const std::uint8_t> datagram, std::size_t cidLength,
                    const std::function<bool(std::span<const std::uint8_t>)>& isConnectionID);

std::vector<std::uint8_t> encode(const Message& message);

/// A `send` or `from` message is this many bytes (a zero, the type, the key), then the datagram
/// it carries.
inline constexpr std::size_t forwardHeaderSize = 2 + sizeof(NodePublicKey);
/// Appends to `out` the `send` or `from` message of `key` carrying `payload`, byte for byte
/// what `encode` makes of it, without a message in between.
void appendForward(std::vector<std::uint8_t>& out, Type type, const NodePublicKey& key,
                   std::span<const std::uint8_t> payload);
/// Writes the first `forwardHeaderSize` bytes of `out` as `appendForward` begins its message:
/// the datagram after them is then that message.
void writeForwardHeader(std::span<std::uint8_t> out, Type type, const NodePublicKey& key);
/// A `send` or `from` message as `decode` reads it, but pointing into the datagram instead of
/// copying what it carries.
struct Forwarded {
    Type type = Type::send;
    NodePublicKey key{};
    std::span<const std::uint8_t> payload;
};
/// Absent for anything that is not a well-formed `send` or `from` message.
std::optional<Forwarded> decodeForward(std::span<const std::uint8_t> datagram);
/// Absent for anything that is not a well-formed message.
std::optional<Message> decode(std::span<const std::uint8_t> datagram);

/// What a login signs: a fixed label, the relay's challenge, the key, the offered addresses and,
/// when there are any, the peers' keys (as many as `encode` writes).
std::vector<std::uint8_t> loginText(const Nonce& challenge, const NodePublicKey& key,
                                    const std::vector<Address>& addresses,
                                    const std::vector<NodePublicKey>& peers = {});

}  // namespace relayWire
}  // namespace quillmere
