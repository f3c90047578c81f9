#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "QuillmereCore/System/MainExecutor.hpp"

namespace quillmere {

/// Deadlines on a clock that keeps counting while the computer is suspended, so that a wait of
/// 15 seconds that spans a night of sleep is over on waking instead of 15 seconds later.
class BootClock {
public:
    /// Waits of the recorder's repeating work.
    static constexpr std::chrono::seconds sendLoopInterval{15};
    static constexpr std::chrono::seconds noticeInterval{10};
    static constexpr std::chrono::seconds watchedFolderInterval{10};

    /// One planned call. Destroying it, or `cancel()`, means the work will not start later
    /// (work already handed to the executor still runs).
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void cancel() = 0;
    };

    virtual ~BootClock() = default;

    /// Time since boot, suspended time included.
    virtual std::chrono::nanoseconds now() const = 0;

    /// Hands `work` to `executor` once `delay` has passed on this clock (at once when `delay` is
    /// not positive). Keep the returned timer for as long as the work is wanted.
    virtual std::unique_ptr<Timer> after(std::chrono::nanoseconds delay,
                                         std::shared_ptr<MainExecutor> executor,
                                         std::function<void()> work) = 0;
};

}  // namespace quillmere
