#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCore/System/RepeatingTimer.hpp"
#include "QuillmereCore/System/SerialQueue.hpp"
#include "Support/Checked.hpp"
#include "Support/PumpMainExecutor.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere {
namespace {

TEST(SerialQueueTests, RunsWorkInOrderOnItsOwnThread) {
    SerialQueue queue("app.quillmere.test");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i)
        queue.post([&, i] { order.push_back(i); });
    auto onQueue = queue.sync([&] { return queue.isCurrent(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueueTests, SyncReturnsResultsAndErrorsAndRunsInPlaceOnTheQueue) {
    SerialQueue queue("app.quillmere.test");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    // A hop from the queue to itself must not wait for itself.
    EXPECT_EQ(queue.sync([&] { return queue.sync([] { return 7; }); }), 7);
}

TEST(SerialQueueTests, ReleasedFromItsOwnWorkItDoesNotDeadlock) {
    auto queue = std::make_shared<SerialQueue>("app.quillmere.test");
    std::atomic<bool> ran{false};
    queue->post([q = queue, &ran]() mutable {
        q.reset();
        ran = true;
    });
    queue.reset();
    EXPECT_TRUE(testing::waitUntil([&] { return ran.load(); }));
}

TEST(SerialQueueTests, ReleasedFromItsOwnWorkItsLoopOutlivesTheWork) {
    for (int round = 0; round < 20; ++round) {
        auto queue = std::make_shared<SerialQueue>("app.quillmere.test");
        std::atomic<bool> ran{false};
        queue->post([q = queue, &ran]() mutable {
            q.reset();
            // Whatever the queue freed is handed out again and overwritten here, so a loop
            // still running on freed memory would trip over it once this work returns.
            std::vector<std::vector<unsigned char>> scribble;
            for (std::size_t size : {64u, 128u, 256u, 512u, 1024u, 2048u})
                for (int i = 0; i < 64; ++i)
                    scribble.emplace_back(size, 0xA5);
            ran = true;
        });
        queue.reset();
        ASSERT_TRUE(testing::waitUntil([&] { return ran.load(); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(RepeatingTimerTests, FiresAtOnceThenEveryIntervalUntilCancelled) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    SerialQueue queue("app.quillmere.test");
    {
        // At once: long before a first interval of five seconds could have passed.
        std::atomic<int> ticks{0};
        RepeatingTimer first(queue, 5s, [&] { ++ticks; });
        const auto started = Clock::now();
        first.start();
        ASSERT_TRUE(testing::waitUntil([&] { return ticks >= 1; }));
        EXPECT_LT(Clock::now() - started, 2500ms);
        first.cancel();
        queue.sync([] {});
    }

    std::atomic<int> ticks{0};
    std::vector<Clock::time_point> times;
    RepeatingTimer timer(queue, 20ms, [&] {
        EXPECT_TRUE(queue.isCurrent());
        times.push_back(Clock::now());
        // One tick runs late: the ticks that fell due meanwhile follow it.
        if (++ticks == 2)
            std::this_thread::sleep_for(200ms);
    });
    const auto started = Clock::now();
    timer.start();
    ASSERT_TRUE(testing::waitUntil([&] { return ticks >= 12; }));
    timer.cancel();
    queue.sync([] {});
    const int seen = ticks;
    // Another timer of the same interval on the same queue: by its third tick, a tick of the
    // cancelled one would have come.
    std::atomic<int> otherTicks{0};
    RepeatingTimer other(queue, 20ms, [&] { ++otherTicks; });
    other.start();
    EXPECT_TRUE(testing::waitUntil([&] { return otherTicks >= 3; }));
    other.cancel();
    queue.sync([] {});
    EXPECT_EQ(ticks, seen);

    // Never before its time: the fifth interval ends 100 ms after the start.
    const auto fifth =
        std::chrono::duration<double, std::milli>(quillmere::testing::item(times, 5) - started);
    EXPECT_GE(fifth.count(), 99.0);
    // Planned from the first tick, not from each late one: what fell due during the late tick
    // comes at once after it, not an interval apart (planned from each tick, every gap would
    // be an interval at least, however quiet the machine).
    auto shortest = Clock::duration::max();
    for (std::size_t i = 2; i + 1 < 10; ++i)
        shortest = std::min(shortest, times[i + 1] - times[i]);
    EXPECT_LT(shortest, 20ms);
}

TEST(PumpMainExecutorTests, RunsPostedWorkOnlyWhenPumped) {
    testing::PumpMainExecutor main;
    int ran = 0;
    main.post([&] {
        ++ran;
        main.post([&] { ++ran; });
    });
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(main.pump(), 2);
    EXPECT_EQ(ran, 2);
    SerialQueue queue("app.quillmere.test");
    queue.post([&] { main.post([&] { ran = 10; }); });
    EXPECT_TRUE(main.pumpUntil([&] { return ran == 10; }));
}

}  // namespace
}  // namespace quillmere
