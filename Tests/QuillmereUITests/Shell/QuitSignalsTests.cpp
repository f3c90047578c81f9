/*
 * Sends real signals to the test process and checks that QuitSignals turns them into a callback or
 * an end of the Qt event loop, and later restores the earlier handlers. A QCoreApplication must
 * already exist, and the object must be constructed before kill, since by default these signals
 * end the process.
 */
#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "QuillmereUI/Desktop/QuitSignals.hpp"
#include "Support/QtWait.hpp"

namespace quillmere {
namespace {

bool processUntil(const std::function<bool()>& done) { return testing::pumpEventsUntil(done); }

TEST(QuitSignalsTests, EachQuitSignalReachesTheMainThread) {
    ASSERT_TRUE(QCoreApplication::instance());
    std::vector<int> seen;
    QuitSignals quit([&](int number) { seen.push_back(number); });
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        seen.clear();
        ASSERT_EQ(::kill(::getpid(), number), 0);
        EXPECT_TRUE(processUntil([&] { return !seen.empty(); }));
        // Comparing the whole list also rules out a second delivery of the same signal.
        EXPECT_EQ(seen, std::vector<int>{number});
    }
}

TEST(QuitSignalsTests, ByDefaultASignalEndsTheEventLoop) {
    ASSERT_TRUE(QCoreApplication::instance());
    QuitSignals quit;
    bool quitting = false;
    auto connection = QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                                       [&] { quitting = true; });
    // A zero timer fires once exec is running, so the signal meets a live loop.
    QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
    // A signal that went astray would leave the loop running: a watchdog ends it and says so.
    bool watchdog = false;
    QTimer::singleShot(20000, [&] {
        watchdog = true;
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    QObject::disconnect(connection);
    EXPECT_TRUE(quitting);
    EXPECT_FALSE(watchdog);
}

TEST(QuitSignalsTests, ThePreviousHandlersComeBackAndOnlyOneInstanceIsInstalled) {
    ASSERT_TRUE(QCoreApplication::instance());
    // With null as the new action, sigaction only reports the current one.
    struct sigaction before {};
    ::sigaction(SIGHUP, nullptr, &before);
    {
        QuitSignals quit([](int) {});
        struct sigaction during {};
        ::sigaction(SIGHUP, nullptr, &during);
        EXPECT_NE(during.sa_handler, before.sa_handler);
        // The throw must come while quit is still alive.
        EXPECT_THROW(QuitSignals([](int) {}), std::system_error);
    }
    struct sigaction after {};
    ::sigaction(SIGHUP, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // Free again for a new instance.
    EXPECT_NO_THROW(QuitSignals([](int) {}));
}

}  // namespace
}  // namespace quillmere
