#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Support/TempDir.hpp"

namespace quillmere::testing {

/// A private PulseAudio server for one test suite: its own runtime and configuration folders,
/// a null sink and a null source, nothing else. While it lives, this process's clients (and
/// the tools it runs) reach it through PULSE_SERVER. Stopped by its pid at the end.
class PulseServer {
public:
    static constexpr const char* sink = "quillmere_sink";
    static constexpr const char* source = "quillmere_source";

    PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    ~PulseServer();

    /// Whether the server runs; when not, `problem()` says why.
    bool running() const { return pid_ > 0; }
    const std::string& problem() const { return problem_; }

    /// Runs `pactl` with these arguments; true on success.
    bool pactl(const std::vector<std::string>& arguments) const;

    /// `paplay` of a file (onto `device` when given), running in the background.
    class Player {
    public:
        explicit Player(pid_t pid) : pid_(pid) {}
        Player(const Player&) = delete;
        Player& operator=(const Player&) = delete;
        ~Player();
        /// Waits for it to finish; true when it played the file through.
        bool wait();

    private:
        pid_t pid_;
    };
    std::unique_ptr<Player> play(const std::filesystem::path& file,
                                 const std::string& device = {}) const;

    const std::filesystem::path& folder() const { return dir_.path(); }

private:
    // The server's socket stands in its runtime folder here.
    TempDir dir_{"quillmere-pulse", TempDir::socketBase()};
    pid_t pid_ = 0;
    std::string problem_;
    std::unique_ptr<ScopedEnv> server_;
    std::unique_ptr<ScopedEnv> cookie_;
};

/// Skips the test with `problem` outside CI; in CI (CI=true) a missing server fails it.
#define QUILLMERE_REQUIRE_PULSE(server)                                                            \
    do {                                                                                           \
        if (!(server).running()) {                                                                 \
            const char* ci = std::getenv("CI");                                                    \
            if (ci && std::string(ci) == "true")                                                   \
                FAIL() << "no PulseAudio server for this test: " << (server).problem();            \
            GTEST_SKIP() << "no PulseAudio server could be started here: " << (server).problem();  \
        }                                                                                          \
    } while (0)

}  // namespace quillmere::testing
