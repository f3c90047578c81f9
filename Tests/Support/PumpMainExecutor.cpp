/*
 * Queues work from any thread under a lock and runs it, oldest first, on the thread that pumps.
 * Posting wakes a waiting pumpUntil, which runs the queue before each check of its condition.
 */
#include "Support/PumpMainExecutor.hpp"

namespace quillmere::testing {

void PumpMainExecutor::post(std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        work_.push_back(std::move(work));
    }
    posted_.notify_all();
}

int PumpMainExecutor::pump() {
    int ran = 0;
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard guard(lock_);
            if (work_.empty())
                return ran;
            next = std::move(work_.front());
            work_.pop_front();
        }
        // Runs unlocked, so that the work can itself call post().
        next();
        ++ran;
    }
}

bool PumpMainExecutor::pumpUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::unique_lock guard(lock_);
        // The wait is short because the condition may come true without a post.
        posted_.wait_for(guard, std::chrono::milliseconds(10), [&] { return !work_.empty(); });
    }
}

}  // namespace quillmere::testing
