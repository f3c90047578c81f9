#pragma once

// Waiting in the tests of the Qt modules. Header-only, so that the shared support library stays
// free of Qt and only the executables that link Qt include it.

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>
#include <thread>

#include "Support/WaitUntil.hpp"

namespace quillmere::testing {

/// Runs this thread's Qt events (timers, queued signals, window events) until `done` holds or
/// `timeout` has passed; returns `done()` as last seen. Works inside a running event loop too
/// (from a timer or a slot), and after the application was asked to quit, when a nested loop
/// would return at once.
inline bool pumpEventsUntil(const std::function<bool()>& done,
                            std::chrono::milliseconds timeout = waitDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace quillmere::testing
