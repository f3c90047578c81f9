/*
 * Exercises a queue that runs posted work in order on its own thread, a repeating timer that ticks
 * on such a queue, and an executor whose work waits until the test pumps it. Results reach the
 * test thread either through a sync call, which lines up behind earlier work so that plain
 * variables can then be read, or through an atomic that the test polls. The release tests let the
 * queue's last owner go from inside its own work.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCore/RepeatingTimer.hpp"
#include "QuillmereCore/SerialQueue.hpp"
#include "Support/PumpMainExecutor.hpp"

namespace quillmere {
namespace {

TEST(SerialQueueTests, RunsWorkInOrderOnItsOwnThread) {
    SerialQueue queue("app.quillmere.test");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i)
        queue.post([&, i] { order.push_back(i); });
    // This sync waits behind the hundred posts, so once it returns order is complete and the
    // queue's thread no longer writes to it.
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
    // The int return type is spelled out because a lambda that only throws would be deduced as
    // void.
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    // A hop from the queue to itself must not wait for itself.
    EXPECT_EQ(queue.sync([&] { return queue.sync([] { return 7; }); }), 7);
}

TEST(SerialQueueTests, ReleasedFromItsOwnWorkItDoesNotDeadlock) {
    auto queue = std::make_shared<SerialQueue>("app.quillmere.test");
    std::atomic<bool> ran{false};
    // The work owns the queue through q, and mutable lets it reset that copy. If the test's own
    // reset came first, q is the last owner and the queue is destroyed on its own thread, where
    // joining that thread would wait forever.
    queue->post([q = queue, &ran]() mutable {
        q.reset();
        ran = true;
    });
    queue.reset();
    // Waits at most 4000 × 5 ms = 20 s. ran is set after q.reset(), so it also shows that the
    // release returned.
    for (int i = 0; i < 4000 && !ran; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ran);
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
        for (int i = 0; i < 4000 && !ran; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(ran);
    }
    // ran is set before the work returns, so the last loop gets 50 ms to run on past it within
    // this test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(RepeatingTimerTests, FiresAtOnceThenEveryIntervalUntilCancelled) {
    SerialQueue queue("app.quillmere.test");
    std::atomic<int> ticks{0};
    std::vector<std::chrono::steady_clock::time_point> times;
    RepeatingTimer timer(queue, std::chrono::milliseconds(20), [&] {
        EXPECT_TRUE(queue.isCurrent());
        times.push_back(std::chrono::steady_clock::now());
        ++ticks;
    });
    const auto started = std::chrono::steady_clock::now();
    timer.start();
    while (ticks < 6)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    timer.cancel();
    // A tick may be under way when cancel returns. The empty sync waits it out, which makes the
    // count final and times, a plain vector, readable here.
    queue.sync([] {});
    const int seen = ticks;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(ticks, seen);
    auto ms = [&](std::size_t i) {
        return std::chrono::duration<double, std::milli>(times[i] - started).count();
    };
    EXPECT_LT(ms(0), 15.0);
    // Planned from the first tick, not from each late one: the fifth lands near 100 ms.
    EXPECT_GE(ms(5), 99.0);
    // Index 5 is the sixth tick, due at 5 × 20 = 100 ms after the first; the upper bound leaves 60
    // ms for late wake-ups.
    EXPECT_LT(ms(5), 160.0);
}

TEST(PumpMainExecutorTests, RunsPostedWorkOnlyWhenPumped) {
    testing::PumpMainExecutor main;
    int ran = 0;
    main.post([&] {
        ++ran;
        main.post([&] { ++ran; });
    });
    EXPECT_EQ(ran, 0);
    // Work posted while pumping runs in the same pump, so the outer and the nested item both
    // count.
    EXPECT_EQ(main.pump(), 2);
    EXPECT_EQ(ran, 2);
    SerialQueue queue("app.quillmere.test");
    queue.post([&] { main.post([&] { ran = 10; }); });
    // The queue's thread may not have posted yet, so one pump could find nothing. Only the pumping
    // thread touches ran, which is why it can be a plain int.
    EXPECT_TRUE(main.pumpUntil([&] { return ran == 10; }));
}

}  // namespace
}  // namespace quillmere
