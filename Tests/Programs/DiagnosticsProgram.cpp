// A small program for the diagnostics tests: it installs the crash and hang diagnostics for the
// folder it is given and then crashes or hangs as asked.
//
//     DiagnosticsProgram <folder> abort|segfault|terminate|hang|exit

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
        // The main thread stops answering until the watchdog has reported it (however long a
        // busy machine makes that take, up to a minute), then recovers; the watchdog finishes
        // the record it is writing before it ends.
        const auto reported = [&] {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
                if (entry.path().filename().string().starts_with("hang-"))
                    return true;
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!reported() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        watchdog.ping();
        return 0;
    }
    return 0;
}
