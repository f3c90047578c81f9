#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "Support/TempDir.hpp"

namespace quillmere::testing {

/// An mDNS daemon for one test, cut off from every network: a network namespace of its own that
/// holds only `lo`, a D-Bus system bus of its own in a temporary folder, and avahi-daemon on
/// both (with a private /run, so that it leaves no pid file behind). While it lives, this
/// process's Avahi clients (and the tools it runs) reach it through DBUS_SYSTEM_BUS_ADDRESS.
/// Everything is stopped by its pid and the namespace deleted at the end.
class AvahiDaemon {
public:
    static constexpr const char* hostName = "quillmere-test";

    /// The socket of the test bus: one path for the whole process, set as
    /// DBUS_SYSTEM_BUS_ADDRESS on first use, because libdbus reads that address only once per
    /// process. Nothing listens there while no AvahiDaemon lives.
    static const std::filesystem::path& busSocket();

    /// Starts the bus, and the daemon when `startDaemon` is set (else call `startDaemon()`).
    explicit AvahiDaemon(bool startDaemon = true);
    AvahiDaemon(const AvahiDaemon&) = delete;
    AvahiDaemon& operator=(const AvahiDaemon&) = delete;
    ~AvahiDaemon();

    /// Whether the bus (and the daemon, once started) run; when not, `problem()` says why.
    bool running() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }

    bool startDaemon();
    /// Ends the daemon (the bus stays), as when it is restarted.
    void stopDaemon();

    /// `avahi-browse -rpt <type>`: each resolved line ("=;lo;IPv4;name;type;domain;host;address;
    /// port;txt…") of what the daemon knows, bounded in time.
    std::vector<std::string> browse(const std::string& type) const;

private:
    TempDir dir_{"quillmere-avahi"};
    std::string namespace_;
    pid_t bus_ = -1;
    pid_t daemon_ = -1;
    std::string problem_;
};

/// Skips the test with `problem` outside CI; in CI (CI=true) a missing daemon fails it.
#define QUILLMERE_REQUIRE_AVAHI(daemon)                                                            \
    do {                                                                                           \
        if (!(daemon).running()) {                                                                 \
            const char* ci = std::getenv("CI");                                                    \
            if (ci && std::string(ci) == "true")                                                   \
                FAIL() << "no mDNS daemon for this test: " << (daemon).problem();                  \
            GTEST_SKIP() << "no mDNS daemon could be started here: " << (daemon).problem();        \
        }                                                                                          \
    } while (0)

}  // namespace quillmere::testing
