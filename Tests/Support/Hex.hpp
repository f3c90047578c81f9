/*
 * Converts between hexadecimal text and bytes, two digits per byte with the high digit first. What
 * toHex writes, hex reads back to the same bytes; malformed text throws std::invalid_argument
 * instead of giving a partial result.
 */
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

/// The bytes written as hexadecimal digits (white space between them is skipped), for the
/// published test vectors.
inline std::vector<std::uint8_t> hex(std::string_view digits) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    // Holds the first digit of an unfinished pair, or -1 between pairs. Skipped characters leave
    // it alone, so "4 f" still gives 4 * 16 + 15 = 79. A tab is not skipped and throws.
    int high = -1;
    for (char c : digits) {
        if (c == ' ' || c == '\n')
            continue;
        const int v = value(c);
        if (v < 0)
            throw std::invalid_argument("not a hexadecimal digit");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hexadecimal digits");
    return out;
}

/// Lower-case hexadecimal text of the bytes.
inline std::string toHex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        // The high four bits come first: 0xa7 gives "a", then "7".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace quillmere::testing
