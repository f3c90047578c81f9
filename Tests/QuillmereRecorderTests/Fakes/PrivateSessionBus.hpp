#pragma once

#include <QString>

#include <sys/types.h>

#include "Support/TempDir.hpp"

namespace quillmere::testing {

/// A session bus of the test's own, started by `dbus-run-session` around a child that waits on
/// a life-line pipe: closing the pipe (in the destructor, or when the test process dies) ends
/// the child, and `dbus-run-session` then stops its bus. Ended by pid, never by name. The bus
/// reads a configuration of its own without service folders: no service installed on the
/// machine is ever activated on it.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    ~PrivateSessionBus();

    bool running() const { return !address_.isEmpty(); }
    /// The bus address ("unix:path=…"); empty when the bus did not start.
    const QString& address() const { return address_; }

private:
    TempDir dir_{"quillmere-private-bus"};
    QString address_;
    pid_t pid_ = -1;
    int lifeline_ = -1;
};

}  // namespace quillmere::testing

/// Skips a test without a private bus, except in CI, where the bus is required.
#define QUILLMERE_REQUIRE_PRIVATE_BUS(bus)                                                         \
    do {                                                                                           \
        if (!(bus).running()) {                                                                    \
            const char* ci = std::getenv("CI");                                                    \
            if (ci && std::string(ci) == "true")                                                   \
                FAIL() << "dbus-run-session gave no session bus";                                  \
            GTEST_SKIP() << "dbus-run-session could not start a session bus here";                 \
        }                                                                                          \
    } while (0)
