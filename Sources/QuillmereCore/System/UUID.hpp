#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

/// A random (version 4) UUID, written as 36 upper-case hexadecimal characters with hyphens.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    static UUID random();
    /// Reads the 8-4-4-4-12 form in either case; absent for anything else.
    static std::optional<UUID> parse(std::string_view text);
    std::string string() const;

    bool operator==(const UUID&) const = default;
};

}  // namespace quillmere
