// A small program for the diagnostics tests: it installs the crash and hang diagnostics for the
// folder it is given and then crashes or hangs as asked.
//
//     DiagnosticsProgram <folder> abort|segfault|terminate|hang|exit

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "QuillmereSupport/CrashDiagnostics.hpp"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const std::filesystem::path folder = argv[1];
    const std::string what = argv[2];
    quillmere::CrashDiagnostics::install(folder);
    if (what == "abort") {
        std::abort();
    } else if (what == "segfault") {
        std::raise(SIGSEGV);
    } else if (what == "terminate") {
        throw std::runtime_error("nobody catches this");
    } else if (what == "hang") {
        quillmere::HangWatchdog watchdog(folder, 0.3);
        watchdog.ping();
        // The main thread stops answering for well past the threshold, then recovers.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        watchdog.ping();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 0;
    }
    return 0;
}
