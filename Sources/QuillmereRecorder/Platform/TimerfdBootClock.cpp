/*
 * Runs work after a delay measured on a clock that goes on counting while the machine is
 * suspended. `after` arms one timerfd for each request and files it under a fresh id in a table;
 * the clock's own thread sleeps in epoll, takes the entry of an expired id out of the table and
 * posts its work to that entry's executor. Cancelling takes the entry out under the same mutex, so
 * whichever side gets there first decides whether the work is posted. Returned timers hold the
 * table weakly and may outlive the clock.
 */
#include "QuillmereRecorder/Platform/TimerfdBootClock.hpp"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace quillmere {

namespace {

// Owns one descriptor and closes it once; a negative value, as a failed create call returns, owns
// nothing. It can be neither copied nor moved, so table entries hold it through a `unique_ptr`.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int value = -1) : fd(value) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::chrono::nanoseconds bootTime() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

struct TimerfdBootClock::Impl {
    struct Entry {
        std::unique_ptr<FileDescriptor> timer;
        std::shared_ptr<MainExecutor> executor;
        std::function<void()> work;
    };

    FileDescriptor epoll{epoll_create1(EPOLL_CLOEXEC)};
    FileDescriptor wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::mutex lock;
    // `lock` guards this map and `nextID`; the clock's thread and the callers of `after` and
    // `cancel` meet here.
    std::map<std::uint64_t, Entry> entries;  // by the id each timer's epoll event carries
    std::uint64_t nextID = 1;
    std::atomic<bool> stopping{false};
    std::thread thread;

    // Timer ids start at 1, so 0 is free to mark the wake descriptor.
    static constexpr std::uint64_t wakeID = 0;

    // A failed wait, for instance one broken off by a signal, returns -1: the inner loop is
    // skipped and `stopping` is looked at again.
    void run() {
        epoll_event events[16];
        while (!stopping) {
            const int count = epoll_wait(epoll.fd, events, 16, -1);
            for (int i = 0; i < count; ++i) {
                const std::uint64_t id = events[i].data.u64;
                if (id == wakeID)
                    continue;
                fire(id);
            }
        }
    }

    // The entry is moved out under the lock but posted after its release, so an executor that
    // calls back into this clock does not deadlock. An id that is not found was cancelled after
    // epoll reported it.
    void fire(std::uint64_t id) {
        Entry entry;
        {
            std::lock_guard guard(lock);
            const auto it = entries.find(id);
            if (it == entries.end())
                return;
            entry = std::move(it->second);
            entries.erase(it);
            epoll_ctl(epoll.fd, EPOLL_CTL_DEL, entry.timer->fd, nullptr);
        }
        entry.executor->post(std::move(entry.work));
    }

    void cancel(std::uint64_t id) {
        std::lock_guard guard(lock);
        const auto it = entries.find(id);
        if (it == entries.end())
            return;
        epoll_ctl(epoll.fd, EPOLL_CTL_DEL, it->second.timer->fd, nullptr);
        entries.erase(it);
    }
};

namespace {

class PlannedTimer : public BootClock::Timer {
public:
    explicit PlannedTimer(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~PlannedTimer() override { cancel(); }
    void cancel() override {
        // The function is emptied before it is called, so a later `cancel` or the destructor does
        // nothing more.
        if (cancel_)
            std::exchange(cancel_, nullptr)();
    }

private:
    std::function<void()> cancel_;
};

// Stands for work that was posted at once: there is nothing left to cancel.
class SpentTimer : public BootClock::Timer {
public:
    void cancel() override {}
};

}  // namespace

TimerfdBootClock::TimerfdBootClock() : impl_(std::make_shared<Impl>()) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Impl::wakeID;
    epoll_ctl(impl_->epoll.fd, EPOLL_CTL_ADD, impl_->wake.fd, &event);
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

TimerfdBootClock::~TimerfdBootClock() {
    // The flag is set before the write, so the woken thread sees it. The join comes last because
    // the thread uses the table through a plain pointer.
    impl_->stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(impl_->wake.fd, &one, sizeof one);
    impl_->thread.join();
}

std::chrono::nanoseconds TimerfdBootClock::now() const { return bootTime(); }

std::unique_ptr<BootClock::Timer> TimerfdBootClock::after(std::chrono::nanoseconds delay,
                                                          std::shared_ptr<MainExecutor> executor,
                                                          std::function<void()> work) {
    auto timer = std::make_unique<FileDescriptor>(
        timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (delay <= std::chrono::nanoseconds::zero() || timer->fd < 0) {
        executor->post(std::move(work));
        return std::make_unique<SpentTimer>();
    }
    // An absolute deadline: the kernel counts suspended time toward it.
    const auto deadline = bootTime() + delay;
    itimerspec spec{};
    spec.it_value.tv_sec =
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
    // The rest below one second: a deadline of 12.5 s gives `tv_sec` 12 and `tv_nsec` 500000000.
    spec.it_value.tv_nsec = static_cast<long>((deadline % std::chrono::seconds(1)).count());
    if (timerfd_settime(timer->fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
        executor->post(std::move(work));
        return std::make_unique<SpentTimer>();
    }
    std::lock_guard guard(impl_->lock);
    const std::uint64_t id = impl_->nextID++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    const int fd = timer->fd;
    // The entry is filed before epoll watches the descriptor, so even a timer that has already
    // expired finds its work. `fd` was copied out first because this line moves the timer away.
    impl_->entries.emplace(id, Impl::Entry{std::move(timer), std::move(executor), std::move(work)});
    epoll_ctl(impl_->epoll.fd, EPOLL_CTL_ADD, fd, &event);
    return std::make_unique<PlannedTimer>([clock = std::weak_ptr<Impl>(impl_), id] {
        if (const auto alive = clock.lock())
            alive->cancel(id);
    });
}

}  // namespace quillmere
