#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "QuillmereCore/System/MainExecutor.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere::testing {

/// The tests' main thread: posted work waits until the test pumps it on its own thread.
class PumpMainExecutor : public MainExecutor {
public:
    void post(std::function<void()> work) override;

    /// Runs everything posted so far (and what that posts in turn); returns how many ran.
    int pump();

    /// Pumps until `done` holds or `timeout` passes; returns `done()`.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = waitDeadline);

private:
    std::mutex lock_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> work_;
};

}  // namespace quillmere::testing
