/*
 * Runs a handler on a serial queue, once on starting and then at planned times. Posted work and
 * pending waits hold the shared state, so they can outlive the timer object. The cancelled flag
 * crosses threads, while the planned time and, once built, the Asio timer are touched on the queue
 * alone.
 */
#include "QuillmereCore/System/RepeatingTimer.hpp"

#include <atomic>

#include <asio/steady_timer.hpp>

#include "QuillmereCore/System/SerialQueue.hpp"

namespace quillmere {

struct RepeatingTimer::State : std::enable_shared_from_this<State> {
    State(SerialQueue& q, std::chrono::nanoseconds i, std::function<void()> h)
        : queue(q), timer(q.context()), interval(i), handler(std::move(h)) {}

    SerialQueue& queue;
    asio::steady_timer timer;  // touched only on the queue
    std::chrono::nanoseconds interval;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
    std::chrono::steady_clock::time_point next;

    void fire() {
        if (cancelled)
            return;
        handler();
        // The handler may itself cancel, so the flag is read again before another wait is armed.
        if (cancelled)
            return;
        // At a 100 ms interval, a tick planned at 0 whose handler takes 30 ms is followed at 100,
        // not 130.
        next += interval;
        timer.expires_at(next);
        timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (!ec)
                self->fire();
        });
    }
};

RepeatingTimer::RepeatingTimer(SerialQueue& queue, std::chrono::nanoseconds interval,
                               std::function<void()> handler)
    : state_(std::make_shared<State>(queue, interval, std::move(handler))) {}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::start() {
    state_->queue.post([self = state_] {
        if (self->cancelled)
            return;
        self->next = std::chrono::steady_clock::now();
        self->fire();
    });
}

void RepeatingTimer::cancel() {
    if (state_->cancelled.exchange(true))
        return;
    if (state_->queue.isCurrent())
        state_->timer.cancel();
    else
        state_->queue.post([self = state_] { self->timer.cancel(); });
}

}  // namespace quillmere
