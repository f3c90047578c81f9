#pragma once

#include <chrono>
#include <functional>

namespace quillmere::testing {

/// How long a test waits for what another thread, a timer, a process or an event loop delivers.
/// Generous on purpose: on a quiet machine the wait ends as soon as the condition holds, and on a
/// busy one a slow delivery is still not a failure.
inline constexpr std::chrono::milliseconds waitDeadline = std::chrono::seconds(15);

/// Polls `done` on this thread, a few milliseconds apart, until it holds or `timeout` has passed;
/// returns `done()` as last seen. For state that other threads or processes deliver.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = waitDeadline);

}  // namespace quillmere::testing
