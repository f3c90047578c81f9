#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>

namespace quillmere::testing {

/// Makes a FIFO at `path` (mode 0600); throws when it cannot.
void makeFifo(const std::filesystem::path& path);

/// Runs `call` on a thread of its own and waits up to `limit` for it to end. The result is the
/// exception it threw (an empty pointer when it returned), or absent when it was still running
/// at the limit. Then the FIFO at `fifo` is opened from both ends again and again until the
/// call ends, so that code stuck opening or reading it goes on and a regression fails instead of
/// hanging the test.
std::optional<std::exception_ptr> callWithin(std::chrono::milliseconds limit,
                                             const std::filesystem::path& fifo,
                                             std::function<void()> call);

}  // namespace quillmere::testing
