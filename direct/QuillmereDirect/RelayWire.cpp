/*
 * Converts relay messages to datagrams and back. For each type, `encode` writes and `decode` reads
 * the same fields in the same order, so a change to one needs the same change in the other. Lists
 * go through `putAddresses` and `putPeers` on the way out and through `Reader` on the way in;
 * `loginText` uses the same two writers, so what is signed matches what is sent. Forwarded
 * datagrams have a shorter path, which writes a header in place or points into the datagram
 * instead of building a `Message`.
 */
#include "QuillmereDirect/RelayWire.hpp"

#include <algorithm>

namespace quillmere::relayWire {

namespace {

// Writes a count byte, then for each address a family byte (4 or 6), the raw address and the port:
// 7 bytes for IPv4, 19 for IPv6. Addresses past `maxAddresses` are dropped from the end, which
// also keeps the count within the limit that `Reader::addresses` accepts.
void putAddresses(std::vector<std::uint8_t>& out, const std::vector<Address>& addresses) {
    const std::size_t count = std::min(addresses.size(), maxAddresses);
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const auto& a = addresses[i];
        if (a.address().is_v4()) {
            out.push_back(4);
            const auto bytes = a.address().to_v4().to_bytes();
            out.insert(out.end(), bytes.begin(), bytes.end());
        } else {
            out.push_back(6);
            const auto bytes = a.address().to_v6().to_bytes();
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        // High byte first, as `Reader::addresses` puts it together: port 4433 (0x1151) goes out as
        // 0x11, 0x51.
        out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
        out.push_back(static_cast<std::uint8_t>(a.port() & 0xff));
    }
}

/// A login without peers ends after its addresses, as logins did before they could name any;
/// with peers, a count and the keys follow.
void putPeers(std::vector<std::uint8_t>& out, const std::vector<NodePublicKey>& peers) {
    const std::size_t count = std::min(peers.size(), maxPeers);
    // A count of zero is never written, and `Reader::peers` refuses one, so a login without peers
    // has a single encoding.
    if (count == 0)
        return;
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i)
        out.insert(out.end(), peers[i].begin(), peers[i].end());
}

/// Reads fixed-size fields front to back; any shortfall marks the whole message bad.
struct Reader {
    // The part not yet read: a view into the caller's datagram that shrinks from the front.
    std::span<const std::uint8_t> rest;
    // Once false it stays false. Reads after a failure may still return something, so results
    // count only if this holds at the end.
    bool ok = true;

    template <std::size_t N> void take(std::array<std::uint8_t, N>& into) {
        if (rest.size() < N) {
            ok = false;
            return;
        }
        std::copy_n(rest.begin(), N, into.begin());
        rest = rest.subspan(N);
    }
    std::uint8_t byte() {
        // The zero returned here looks like a real zero byte; only `ok` tells them apart.
        if (rest.empty()) {
            ok = false;
            return 0;
        }
        const auto b = rest[0];
        rest = rest.subspan(1);
        return b;
    }
    std::vector<Address> addresses() {
        std::vector<Address> out;
        const std::size_t count = byte();
        if (count > maxAddresses)
            ok = false;
        for (std::size_t i = 0; ok && i < count; ++i) {
            const auto family = byte();
            asio::ip::address address;
            if (family == 4) {
                std::array<std::uint8_t, 4> bytes{};
                take(bytes);
                address = asio::ip::address_v4(bytes);
            } else if (family == 6) {
                std::array<std::uint8_t, 16> bytes{};
                take(bytes);
                address = asio::ip::address_v6(bytes);
            } else {
                ok = false;
                break;
            }
            // The high byte is read in a statement of its own because the operands of `|` have no
            // fixed order of evaluation.
            const std::uint16_t high = byte();
            const std::uint16_t port = static_cast<std::uint16_t>(high << 8 | byte());
            out.emplace_back(address, port);
        }
        return out;
    }
    std::vector<NodePublicKey> peers() {
        std::vector<NodePublicKey> out;
        // Nothing left after the addresses is a valid login that names no peers, not a shortfall.
        if (rest.empty())
            return out;
        const std::size_t count = byte();
        if (count == 0 || count > maxPeers)
            ok = false;
        for (std::size_t i = 0; ok && i < count; ++i)
            take(out.emplace_back());
        return out;
    }
};

}  // namespace

std::vector<std::uint8_t> encode(const Message& m) {
    // Room for the largest fixed part at once (GCC 12 also warned, wrongly, of the inserts into
    // a vector made of the two leading bytes alone).
    std::vector<std::uint8_t> out;
    out.reserve(2 + sizeof m.key + sizeof m.nonce + sizeof m.signature + m.payload.size());
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(m.type));
    auto put = [&out](const auto& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
    switch (m.type) {
    case Type::challenge:
        put(m.nonce);
        break;
    case Type::login:
        put(m.key);
        put(m.nonce);
        put(m.signature);
        putAddresses(out, m.addresses);
        putPeers(out, m.peers);
        break;
    case Type::welcome:
        putAddresses(out, m.addresses);
        break;
    case Type::found:
        put(m.key);
        putAddresses(out, m.addresses);
        break;
    // The payload carries no length: it runs to the end of the datagram, so it has to come last.
    case Type::send:
    case Type::from:
        put(m.key);
        put(m.payload);
        break;
    case Type::hello:
    case Type::lookup:
    case Type::unknown:
    case Type::who:
    case Type::here:
        put(m.key);
        break;
    }
    return out;
}

void appendForward(std::vector<std::uint8_t>& out, Type type, const NodePublicKey& key,
                   std::span<const std::uint8_t> payload) {
    // `payload` must not point into `out`, since growing `out` may move its bytes. The header goes
    // in after whatever `out` already holds.
    const std::size_t at = out.size();
    out.resize(at + forwardHeaderSize);
    writeForwardHeader(std::span(out).subspan(at), type, key);
    out.insert(out.end(), payload.begin(), payload.end());
}

// `out` must have room for at least `forwardHeaderSize` bytes; the size is not checked here.
void writeForwardHeader(std::span<std::uint8_t> out, Type type, const NodePublicKey& key) {
    out[0] = 0;
    out[1] = static_cast<std::uint8_t>(type);
    std::copy(key.begin(), key.end(), out.begin() + 2);
}

// The size is tested first, so the reads below stay inside the datagram. An empty payload is
// accepted. The result's `payload` is valid only as long as the datagram's bytes are.
std::optional<Forwarded> decodeForward(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < forwardHeaderSize || datagram[0] != 0 ||
        (datagram[1] != static_cast<std::uint8_t>(Type::send) &&
         datagram[1] != static_cast<std::uint8_t>(Type::from)))
        return std::nullopt;
    Forwarded f;
    f.type = static_cast<Type>(datagram[1]);
    std::copy_n(datagram.begin() + 2, f.key.size(), f.key.begin());
    f.payload = datagram.subspan(forwardHeaderSize);
    return f;
}

bool isRelayMessage(std::span<const std::uint8_t> datagram, std::size_t cidLength,
                    const std::function<bool(std::span<const std::uint8_t>)>& isConnectionID) {
    if (!isRelayMessage(datagram))
        return false;
    // A datagram too short to hold an id after its first byte cannot be a connection's packet.
    // With a `cidLength` of 8, one of 8 bytes is a relay message at once, while one of 9 has its
    // bytes 1 to 8 looked up.
    return datagram.size() <= cidLength || !isConnectionID(datagram.subspan(1, cidLength));
}

std::optional<Message> decode(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 2 || datagram[0] != 0)
        return std::nullopt;
    Message m;
    const auto type = datagram[1];
    // Checked before the cast, and relies on the types being numbered without gaps from 1 up to
    // `here`; a type added after `here` needs this bound moved.
    if (type < 1 || type > static_cast<std::uint8_t>(Type::here))
        return std::nullopt;
    m.type = static_cast<Type>(type);
    Reader r{datagram.subspan(2)};
    switch (m.type) {
    case Type::challenge:
        r.take(m.nonce);
        break;
    case Type::login:
        r.take(m.key);
        r.take(m.nonce);
        r.take(m.signature);
        m.addresses = r.addresses();
        if (r.ok)
            m.peers = r.peers();
        break;
    case Type::welcome:
        m.addresses = r.addresses();
        break;
    case Type::found:
        r.take(m.key);
        m.addresses = r.addresses();
        break;
    case Type::send:
    case Type::from:
        r.take(m.key);
        m.payload.assign(r.rest.begin(), r.rest.end());
        // The payload took everything, so this lets the check for leftover bytes below pass.
        r.rest = {};
        break;
    case Type::hello:
    case Type::lookup:
    case Type::unknown:
    case Type::who:
    case Type::here:
        r.take(m.key);
        break;
    }
    // Bytes left over are refused like missing ones: a `hello` with one byte after its key is no
    // message.
    if (!r.ok || !r.rest.empty())
        return std::nullopt;
    return m;
}

// Both sides must build these bytes identically for a signature to verify. Lists are cut as
// `encode` cuts them, so 20 offered addresses are signed as the first 16, the ones a receiver gets
// to see.
std::vector<std::uint8_t> loginText(const Nonce& challenge, const NodePublicKey& key,
                                    const std::vector<Address>& addresses,
                                    const std::vector<NodePublicKey>& peers) {
    static constexpr std::string_view label = "quillmere relay login v1";
    std::vector<std::uint8_t> text(label.begin(), label.end());
    text.push_back(0);
    text.insert(text.end(), challenge.begin(), challenge.end());
    text.insert(text.end(), key.begin(), key.end());
    putAddresses(text, addresses);
    putPeers(text, peers);
    return text;
}

}  // namespace quillmere::relayWire
