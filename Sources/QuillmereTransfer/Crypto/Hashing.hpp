#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace quillmere::hashing {

/// Mixes the hash of one more field into a running hash (the boost formula, 64-bit constant).
template <class T> void combine(std::size_t& seed, const T& value) {
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

/// The hash of all fields, in order.
template <class... T> std::size_t of(const T&... fields) {
    std::size_t seed = 0;
    (combine(seed, fields), ...);
    return seed;
}

}  // namespace quillmere::hashing
