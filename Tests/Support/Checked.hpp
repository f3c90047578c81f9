#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillmere::testing {

/// Element `index` of a test's result, checked first: a result shorter than the test expects is
/// a failure of that test (gtest reports the exception), never a read past its end that takes the
/// whole executable down. For any container with `size()` and `operator[]`, including Qt's lists,
/// whose `at()` and `first()` do not check in a release build.
template <class Container> decltype(auto) item(Container&& container, std::size_t index) {
    const auto size = static_cast<std::size_t>(container.size());
    if (index >= size)
        throw std::out_of_range("element " + std::to_string(index) + " of a result holding " +
                                std::to_string(size));
    return std::forward<Container>(container)[static_cast<decltype(container.size())>(index)];
}

/// The last element of a test's result, checked first as `item` does.
template <class Container> decltype(auto) lastItem(Container&& container) {
    const auto size = static_cast<std::size_t>(container.size());
    if (size == 0)
        throw std::out_of_range("the last element of an empty result");
    return std::forward<Container>(container)[static_cast<decltype(container.size())>(size - 1)];
}

}  // namespace quillmere::testing
