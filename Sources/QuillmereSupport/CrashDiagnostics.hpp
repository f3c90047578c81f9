#pragma once

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "QuillmereSupport/ProblemReporter.hpp"

namespace quillmere {

/// Crash and hang diagnostics of the running process. A crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
/// SIGABRT, or std::terminate) writes a raw record into the diagnostics folder from a signal
/// handler on an alternate stack, using only async-signal-safe calls, and then lets the signal take
/// its course; the next start turns the raw records into the JSON payloads that the problem
/// reporter keeps.
namespace CrashDiagnostics {

/// Installs the handlers once per process; later calls only change the folder. The folder is
/// created (0700) here, so the handler never has to.
void install(const std::filesystem::path& folder);

/// Turns every raw record in `folder` into a payload, oldest first, and deletes the raw files.
std::vector<ProblemReporter::Payload> collect(const std::filesystem::path& folder);

}  // namespace CrashDiagnostics

/// Watches the thread that made it (the main thread) for hangs: that thread calls `ping()` from its
/// event loop; when no ping came for `threshold` seconds, the watchdog takes the thread's stack
/// (through a signal sent to it) and writes one raw hang record for that hang.
class HangWatchdog {
public:
    explicit HangWatchdog(std::filesystem::path folder, double threshold = 5.0);
    HangWatchdog(const HangWatchdog&) = delete;
    HangWatchdog& operator=(const HangWatchdog&) = delete;
    ~HangWatchdog();

    /// The watched thread is alive.
    void ping();

private:
    void watch();

    std::filesystem::path folder_;
    double threshold_;
    pthread_t watched_;
    std::atomic<long long> lastPing_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quillmere
