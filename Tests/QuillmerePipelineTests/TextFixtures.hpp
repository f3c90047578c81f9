#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::testing {

/// `unit` written `times` times in a row.
inline std::string repeated(std::string_view unit, std::size_t times) {
    std::string s;
    s.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        s += unit;
    return s;
}

}  // namespace quillmere::testing
