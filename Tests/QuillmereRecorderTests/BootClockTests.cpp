/*
 * Pins the recorder's intervals, then checks the timerfd clock against real time and the fake
 * clock by moving it by hand. In both, a deadline only hands work to the executor, and the work
 * runs when the test pumps, so callbacks can change plain locals. To show that something does not
 * fire, the timerfd tests wait for a later timer instead of sleeping for a fixed time.
 */
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereRecorder/Platform/TimerfdBootClock.hpp"
#include "QuillmereRecorderTests/Fakes/FakeBootClock.hpp"
#include "Support/PumpMainExecutor.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// The fake clock test at the end steps by 9 s and 1 s around these values, so a changed interval
// breaks its steps as well.
TEST(BootClockTests, RecorderIntervals) {
    EXPECT_EQ(BootClock::sendLoopInterval, 15s);
    EXPECT_EQ(BootClock::noticeInterval, 10s);
    EXPECT_EQ(BootClock::watchedFolderInterval, 10s);
}

TEST(BootClockTests, TimerfdClockCountsFromBootIncludingSuspend) {
    TimerfdBootClock clock;
    timespec monotonic{};
    // The monotonic clock is read first: without any suspend the two clocks agree, and the
    // opposite order would make now() the smaller value.
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    const auto before =
        std::chrono::seconds(monotonic.tv_sec) + std::chrono::nanoseconds(monotonic.tv_nsec);
    // The boot clock runs ahead of the monotonic one by the time spent suspended, never behind.
    EXPECT_GE(clock.now(), before);
}

TEST(BootClockTests, TimerfdDeadlineHandsWorkToTheExecutorOnce) {
    TimerfdBootClock clock;
    auto main = std::make_shared<testing::PumpMainExecutor>();
    int fired = 0;
    // Taken before planning, so the measured time covers the whole delay and a late firing can
    // only make it longer.
    const auto start = clock.now();
    std::chrono::nanoseconds at{};
    const auto timer = clock.after(80ms, main, [&] {
        ++fired;
        at = clock.now();
    });
    EXPECT_EQ(main->pump(), 0);  // nothing is run on the clock's own thread
    ASSERT_TRUE(main->pumpUntil([&] { return fired > 0; }, testing::waitDeadline));
    EXPECT_GE(at - start, 80ms);
    // A later deadline of the same clock: a second firing would have come before it.
    bool later = false;
    const auto after = clock.after(150ms, main, [&] { later = true; });
    ASSERT_TRUE(main->pumpUntil([&] { return later; }, testing::waitDeadline));
    EXPECT_EQ(fired, 1);
}

TEST(BootClockTests, TimerfdCancelledOrDroppedTimersNeverFire) {
    TimerfdBootClock clock;
    auto main = std::make_shared<testing::PumpMainExecutor>();
    std::vector<std::string> fired;
    auto cancelled = clock.after(40ms, main, [&] { fired.push_back("cancelled"); });
    clock.after(40ms, main, [&] { fired.push_back("dropped"); });  // the timer goes at once
    auto kept = clock.after(60ms, main, [&] { fired.push_back("kept"); });
    cancelled->cancel();
    // Deadlines fire in their order: by the last one, the two earlier ones would have fired.
    auto last = clock.after(100ms, main, [&] { fired.push_back("last"); });
    // The emptiness check must come first, since back() on an empty vector is undefined.
    ASSERT_TRUE(main->pumpUntil([&] { return !fired.empty() && fired.back() == "last"; },
                                testing::waitDeadline));
    EXPECT_EQ(fired, (std::vector<std::string>{"kept", "last"}));
}

TEST(BootClockTests, TimerfdDeadlinesFireInTheirOrderNotInPlanningOrder) {
    TimerfdBootClock clock;
    auto main = std::make_shared<testing::PumpMainExecutor>();
    std::vector<int> fired;
    // The longest deadline is planned first, so a clock that simply waited out its first timer
    // would fail here. The handles are kept in variables because a dropped timer is cancelled.
    auto late = clock.after(150ms, main, [&] { fired.push_back(150); });
    auto early = clock.after(30ms, main, [&] { fired.push_back(30); });
    auto now = clock.after(0ms, main, [&] { fired.push_back(0); });
    ASSERT_TRUE(main->pumpUntil([&] { return fired.size() == 3; }, testing::waitDeadline));
    EXPECT_EQ(fired, (std::vector<int>{0, 30, 150}));
}

// The timer is declared outside the inner scope, so it outlives its clock. Its 20 ms pass while
// the sentinel's 60 ms run, and its work must not reach the executor.
TEST(BootClockTests, ClockDestroyedBeforeItsTimersLeavesThemHarmless) {
    auto main = std::make_shared<testing::PumpMainExecutor>();
    std::unique_ptr<BootClock::Timer> timer;
    {
        TimerfdBootClock clock;
        timer = clock.after(20ms, main, [] { FAIL() << "a timer outlived its clock"; });
    }
    // A timer of a new clock, due well after the dropped one would have been.
    TimerfdBootClock later;
    bool came = false;
    const auto sentinel = later.after(60ms, main, [&] { came = true; });
    ASSERT_TRUE(main->pumpUntil([&] { return came; }, testing::waitDeadline));
    EXPECT_EQ(main->pump(), 0);
    // Cancelling must still work with the clock gone; the timer's destructor meets the same state
    // when the test ends.
    timer->cancel();
}

TEST(BootClockTests, FakeClockFiresWhatIsDueWhenAdvanced) {
    testing::FakeBootClock clock;
    auto main = std::make_shared<testing::PumpMainExecutor>();
    std::vector<std::string> fired;
    auto send = clock.after(BootClock::sendLoopInterval, main, [&] { fired.push_back("send"); });
    auto notice = clock.after(BootClock::noticeInterval, main, [&] { fired.push_back("notice"); });
    auto folder =
        clock.after(BootClock::watchedFolderInterval, main, [&] { fired.push_back("folder"); });
    clock.advance(9s);
    main->pump();
    EXPECT_TRUE(fired.empty());
    // Folder and notice share the 10 s deadline. Cancelled at 9 s, folder is missing when the next
    // second brings both due.
    folder->cancel();
    clock.advance(1s);
    main->pump();
    EXPECT_EQ(fired, std::vector<std::string>{"notice"});
    // One big step passes the 15 s deadline by hours, yet send fires just once, as a timer does
    // not repeat.
    clock.advance(8h);  // a night of suspend
    main->pump();
    EXPECT_EQ(fired, (std::vector<std::string>{"notice", "send"}));
    EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace quillmere
