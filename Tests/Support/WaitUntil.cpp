/*
 * Tests the condition before looking at the clock, so even a zero timeout checks it, and once more
 * after the deadline, so that a late wake-up still counts.
 */
#include "Support/WaitUntil.hpp"

#include <thread>

namespace quillmere::testing {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace quillmere::testing
