/*
 * Converts between bytes and Base64 text by packing three bytes into a 24-bit number and cutting
 * it into four 6-bit indexes, or the reverse. Both directions share one alphabet: encoding indexes
 * it directly, and decoding uses a reverse table built from it at compile time. Decoding gives up
 * at the first fault, so no partial result gets out.
 */
#include "QuillmereTransfer/Basics/Base64.hpp"

#include <array>

namespace quillmere::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet keep -1, which decode refuses. The second loop stops at 64 to
// leave out the literal's terminating zero.
constexpr std::array<int, 256> makeValues() {
    std::array<int, 256> values{};
    for (auto& v : values)
        v = -1;
    for (int i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(alphabet[i])] = i;
    return values;
}
constexpr std::array<int, 256> values = makeValues();

}  // namespace

std::string encode(ByteView bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte fills two characters, the second padded with four zero bits: 0x4D gives "TQ==".
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int fill = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Fill only at the end of the last group, and at most two characters of it.
                if (!last || k < 2)
                    return std::nullopt;
                v[k] = 0;
                ++fill;
            } else {
                // Refuses a character that follows fill, as in "AB=C".
                if (fill > 0)
                    return std::nullopt;
                v[k] = values[static_cast<unsigned char>(c)];
                if (v[k] < 0)
                    return std::nullopt;
            }
        }
        // "QQ==" gives 0x410000, the single byte 0x41, while "QR==" gives 0x411000 and is refused
        // for its leftover bits.
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        // Bits that the fill leaves unused must be zero, so that every byte string has one text.
        if (fill == 2 && (n & 0xFFFF) != 0)
            return std::nullopt;
        if (fill == 1 && (n & 0xFF) != 0)
            return std::nullopt;
        // Each fill character stands for one byte fewer.
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (fill < 2)
            out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (fill < 1)
            out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace quillmere::base64
