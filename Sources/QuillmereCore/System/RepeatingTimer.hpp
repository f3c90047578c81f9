#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quillmere {

class SerialQueue;

/// A timer on a serial queue that fires at once when started and then every `interval`, with no
/// leeway: each firing is planned from the previous planned time, so the ticks do not drift.
/// `cancel` may be called from any thread; no tick starts after it returns (one already running
/// on the queue finishes).
class RepeatingTimer {
public:
    RepeatingTimer(SerialQueue& queue, std::chrono::nanoseconds interval,
                   std::function<void()> handler);
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;
    ~RepeatingTimer();

    void start();
    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillmere
