#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace quillmere::testing {

/// A private X server (Xvfb) for one test, on a display number the server picks itself
/// (`-displayfd`), so that no other server on the machine can take or free it under the test.
/// It lives as long as the object (without resetting when its last client leaves) and is ended
/// by its pid.
class VirtualDisplay {
public:
    /// Whether Xvfb is installed.
    static bool available();
    /// A display name (":9999" unless a server holds it) that no X server on this machine
    /// serves: neither its lock file nor its socket exists.
    static std::string absentName();

    /// Starts the server and waits until it accepts clients, or until it ends or `wait` runs
    /// out; `name()` is then empty.
    explicit VirtualDisplay(std::chrono::seconds wait = std::chrono::seconds(120),
                            const std::string& screen = "1600x1000x24");
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay();

    /// ":<number>" once the server accepts clients; empty when it did not start.
    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace quillmere::testing
