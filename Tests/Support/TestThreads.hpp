#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <utility>

namespace quillmere::testing {

/// Wraps the body of a thread a test starts: what it throws becomes a failure of the test (the
/// assertions are safe from any thread) instead of ending the whole executable.
template <class Work> auto failuresReported(Work work) {
    return [work = std::move(work)](auto&&... arguments) mutable {
        try {
            work(std::forward<decltype(arguments)>(arguments)...);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "a test thread threw: " << error.what();
        } catch (...) {
            ADD_FAILURE() << "a test thread threw something that is not an exception";
        }
    };
}

}  // namespace quillmere::testing
