/*
 * Builds and checks the preamble that opens a data-plane connection, and supplies the address,
 * random and hash helpers around it. seal() and open() share fixed offsets and one tag function,
 * so a change of layout has to be made in both.
 */
#include "QuillmereTailnet/LoopnetWire.hpp"

#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "QuillmereCarrier/HostPort.hpp"

namespace quillmere::loopnet {

namespace {

// 63 - 32 = 31, which is also 5 + 4 + 4 + 2 + 16: the tag starts right where the random bytes end.
constexpr std::size_t tagOffset = Preamble::size - 32;

std::array<std::uint8_t, 32> tag(const std::uint8_t* data, std::size_t length,
                                 const std::string& key) {
    std::array<std::uint8_t, 32> out{};
    unsigned int outLength = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, length, out.data(),
         &outLength);
    return out;
}

std::string hex(const unsigned char* data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

}  // namespace

std::array<std::uint8_t, Preamble::size> Preamble::seal(const std::string& tailnetKey) const {
    std::array<std::uint8_t, size> out{};
    std::memcpy(out.data(), "QMLN\x01", 5);
    std::memcpy(out.data() + 5, from.data(), 4);
    std::memcpy(out.data() + 9, to.data(), 4);
    // High byte first: port 443 is sent as 1 and 187, and open() restores it as 1 * 256 + 187.
    out[13] = static_cast<std::uint8_t>(port >> 8);
    out[14] = static_cast<std::uint8_t>(port & 0xff);
    if (RAND_bytes(out.data() + 15, 16) != 1)
        throw std::runtime_error("no random bytes");
    // Computed last, because it covers all 31 bytes before it.
    const auto t = tag(out.data(), tagOffset, tailnetKey);
    std::memcpy(out.data() + tagOffset, t.data(), t.size());
    return out;
}

std::optional<Preamble> Preamble::open(const std::array<std::uint8_t, size>& bytes,
                                       const std::string& tailnetKey) {
    // An empty key is refused outright, since HMAC accepts one and anybody could then compute a
    // matching tag.
    if (tailnetKey.empty() || std::memcmp(bytes.data(), "QMLN\x01", 5) != 0)
        return std::nullopt;
    const auto t = tag(bytes.data(), tagOffset, tailnetKey);
    // The comparison takes the same time wherever the bytes differ, so timing does not tell how
    // much of a tag was right.
    if (CRYPTO_memcmp(t.data(), bytes.data() + tagOffset, t.size()) != 0)
        return std::nullopt;
    Preamble p;
    std::memcpy(p.from.data(), bytes.data() + 5, 4);
    std::memcpy(p.to.data(), bytes.data() + 9, 4);
    p.port = static_cast<std::uint16_t>((bytes[13] << 8) | bytes[14]);
    return p;
}

std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(std::string_view text) {
    // The same spellings the carriers' host-and-port reader refuses, so that an address both
    // read means one node to both.
    if (hasLeadingZeroPart(text))
        return std::nullopt;
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0;
    unsigned value = 0;
    std::size_t digits = 0;
    // Runs one step past the text so that its end closes the last part just as a dot does.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            // Refuses empty parts, as in "10..0.1", and stops a fifth part before it is written
            // past the array.
            if (digits == 0 || part > 3)
                return std::nullopt;
            out[part++] = static_cast<std::uint8_t>(value);
            value = 0;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9' && digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++digits;
            if (value > 255)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // Catches too few parts: "10.0.1" gets here with 3.
    if (part != 4)
        return std::nullopt;
    return out;
}

// The result has twice `count` characters: 32 gives the 64 that a node key needs.
std::string randomHex(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("no random bytes");
    return hex(reinterpret_cast<const unsigned char*>(bytes.data()), count);
}

std::string sha256Hex(std::string_view text) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return hex(digest, length);
}

}  // namespace quillmere::loopnet
