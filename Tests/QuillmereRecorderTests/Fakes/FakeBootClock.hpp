#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <memory>

#include "QuillmereRecorder/BootClock.hpp"

namespace quillmere::testing {

/// A boot clock that moves only when the test says so. Due work is handed to its executor in
/// deadline order (planning order among equal deadlines) during `advance`.
class FakeBootClock : public BootClock {
public:
    std::chrono::nanoseconds now() const override { return now_; }

    std::unique_ptr<Timer> after(std::chrono::nanoseconds delay,
                                 std::shared_ptr<MainExecutor> executor,
                                 std::function<void()> work) override {
        auto entry = std::make_shared<Entry>(
            Entry{now_ + delay, std::move(executor), std::move(work), false});
        planned_.push_back(entry);
        if (delay <= std::chrono::nanoseconds::zero())
            fireDue();
        return std::make_unique<Handle>(entry);
    }

    /// Moves the clock on (a suspend counts like any other time) and hands over what is due.
    void advance(std::chrono::nanoseconds by) {
        now_ += by;
        fireDue();
    }

    /// Timers planned and neither fired nor cancelled.
    std::size_t pending() const {
        return static_cast<std::size_t>(std::count_if(planned_.begin(), planned_.end(),
                                                      [](const auto& e) { return !e->cancelled; }));
    }

private:
    struct Entry {
        std::chrono::nanoseconds deadline;
        std::shared_ptr<MainExecutor> executor;
        std::function<void()> work;
        bool cancelled;
    };
    class Handle : public Timer {
    public:
        explicit Handle(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
        ~Handle() override { cancel(); }
        void cancel() override {
            if (const auto entry = entry_.lock())
                entry->cancelled = true;
        }

    private:
        std::weak_ptr<Entry> entry_;
    };

    void fireDue() {
        for (;;) {
            planned_.remove_if([](const auto& e) { return e->cancelled; });
            auto next = std::min_element(
                planned_.begin(), planned_.end(),
                [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
            if (next == planned_.end() || (*next)->deadline > now_)
                return;
            const auto entry = *next;
            planned_.erase(next);
            entry->executor->post(std::move(entry->work));
        }
    }

    std::chrono::nanoseconds now_{std::chrono::hours(1)};
    std::list<std::shared_ptr<Entry>> planned_;
};

}  // namespace quillmere::testing
