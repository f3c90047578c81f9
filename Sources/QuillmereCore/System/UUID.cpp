/*
 * Makes random UUIDs with OpenSSL and converts them to and from text, both ways taking the 16
 * bytes in order at two digits each.
 */
#include "QuillmereCore/System/UUID.hpp"

#include <stdexcept>

#include <openssl/rand.h>

namespace quillmere {

UUID UUID::random() {
    UUID u;
    if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1)
        throw std::runtime_error("random bytes unavailable");
    // Byte 6 carries version 4 in its high half and byte 8 the variant bits 10 at its top: 0xFF
    // becomes 0x4F and 0xBF.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

std::optional<UUID> UUID::parse(std::string_view t) {
    if (t.size() != 36)
        return std::nullopt;
    UUID u;
    std::size_t b = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        // Each group has an even number of digits, so i + 1 stays inside the group and reaches 35
        // at most.
        int hi = nibble(t[i]), lo = nibble(t[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        u.bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return u;
}

std::string UUID::string() const {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Byte indexes, not text positions: these four match characters 8, 13, 18 and 23 in
        // `parse`.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace quillmere
