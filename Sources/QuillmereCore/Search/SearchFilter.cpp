/*
 * Hashes a search filter by folding its fields into one value in a fixed order.
 */
#include "QuillmereCore/Search/SearchFilter.hpp"

#include <functional>

namespace {

template <class T> void mix(std::size_t& value, const T& part) {
    value ^= std::hash<T>{}(part) + 0x9e3779b97f4a7c15ULL + (value << 6) + (value >> 2);
}

}  // namespace

std::size_t std::hash<quillmere::SearchFilter>::operator()(
    const quillmere::SearchFilter& filter) const noexcept {
    std::size_t value = 0;
    for (const auto& bound : {filter.from, filter.to}) {
        // Mixing presence too makes a lone `from` and a lone `to` of the same date feed different
        // sequences.
        mix(value, bound.has_value());
        if (bound)
            mix(value, bound->secondsSince1970);
    }
    // A `std::set` iterates in sorted order, so insertion order cannot change the hash.
    for (const auto& s : filter.sources)
        mix(value, s);
    for (auto k : filter.kinds)
        mix(value, static_cast<int>(k));
    mix(value, filter.matchesNothing);
    return value;
}
