#pragma once

#include <memory>

#include "QuillmereRecorder/BootClock.hpp"

namespace quillmere {

/// The boot clock of Linux: each deadline is a `timerfd` on `CLOCK_BOOTTIME` set to an absolute
/// time, watched by one thread of this clock's own (epoll). When the kernel refuses a timer, its
/// work is handed over at once rather than never.
class TimerfdBootClock : public BootClock {
public:
    TimerfdBootClock();
    TimerfdBootClock(const TimerfdBootClock&) = delete;
    TimerfdBootClock& operator=(const TimerfdBootClock&) = delete;
    ~TimerfdBootClock() override;

    std::chrono::nanoseconds now() const override;
    std::unique_ptr<Timer> after(std::chrono::nanoseconds delay,
                                 std::shared_ptr<MainExecutor> executor,
                                 std::function<void()> work) override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere
