#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QuillmereCore/SQLValue.hpp"

namespace quillmere::idList {

/// "?,?,?": one placeholder per id, for "IN (…)". Ids are always bound, never written into the
/// SQL text.
inline std::string placeholders(std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i)
        list += i == 0 ? "?" : ",?";
    return list;
}

/// The ids as statement arguments, in the given order.
inline Arguments arguments(const std::vector<std::int64_t> &ids) {
    return Arguments(ids.begin(), ids.end());
}

} // namespace quillmere::idList
