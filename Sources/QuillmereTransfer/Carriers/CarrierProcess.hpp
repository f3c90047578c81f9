#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// One run of one carrier program (qm-overlay or qm-direct) as a child process. The child's
/// standard input is its life-line: this object holds the write end and never writes to it, so
/// the carrier ends by itself when the life-line closes (this object goes away, or the parent
/// process ends). Each line the child prints on standard output is one JSON event; when the child
/// has ended and its output has been read to the end, exactly one `exited` event follows, after
/// every line event of the run.
///
/// Events arrive on background threads: line events one at a time, in line order, on the thread
/// that reads the child's output; `exited` on whichever thread saw the later of the end of output
/// and the end of the process.
class CarrierProcess {
public:
    using TextMap = std::map<std::string, std::string>;

    struct Event {
        enum class Kind { login, ready, peers, error, exited, approval };
        Kind kind = Kind::approval;
        std::string url;            // login
        TextMap values;             // ready
        std::vector<TextMap> list;  // peers
        std::string message;        // error
        std::int32_t code = 0;      // exited

        static Event login(std::string url);
        static Event ready(TextMap values);
        static Event peers(std::vector<TextMap> peers);
        static Event error(std::string message);
        static Event exited(std::int32_t code);
        static Event approval();

        bool operator==(const Event&) const = default;
    };
    using Handler = std::function<void(const Event&)>;

    /// The carrier program with that file name: first in the folder named by QUILLMERE_CARRIERS
    /// (when set and not empty), then in "Helpers" inside the parent of the running executable's
    /// folder, then beside the running executable. Absent when none holds an executable file of
    /// that name.
    static std::optional<std::filesystem::path> locate(std::string_view name);

    /// Deepest nesting of arrays and objects read from a carrier line; a deeper line is no
    /// event (its events are flat, and unbounded nesting would exhaust the stack).
    static constexpr int maxDepth = 64;

    /// What one output line means; absent for lines that are not an event this system knows.
    static std::optional<Event> parse(std::string_view line);

    /// Nothing starts yet. `arguments` are the role and flags, without "--lifeline".
    CarrierProcess(std::filesystem::path executable, std::vector<std::string> arguments,
                   std::map<std::string, std::string> environment = {});
    CarrierProcess(const CarrierProcess&) = delete;
    CarrierProcess& operator=(const CarrierProcess&) = delete;
    /// Closes the life-line, so a carrier still running ends through it; sends no signal.
    ~CarrierProcess();

    /// Launches the child; from then on every event goes to `handler`. Throws std::system_error
    /// when the launch fails (no event follows then), std::logic_error when already started.
    void start(Handler handler);
    /// Whether the child has been launched and has not ended.
    bool isRunning() const;
    /// Sends SIGTERM to a running child; does nothing otherwise. Neither waits nor escalates.
    void stop();

    const std::filesystem::path& executable() const { return executable_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    const std::map<std::string, std::string>& environment() const { return environment_; }

    /// The state shared with the reading and waiting threads (defined in the source file).
    struct Shared;

private:
    std::filesystem::path executable_;
    std::vector<std::string> arguments_;
    std::map<std::string, std::string> environment_;
    std::shared_ptr<Shared> shared_;
    int lifeline_ = -1;  // write end of the child's standard input, once started
};

/// Cuts a carrier's standard output into lines at each newline (0x0A). Of a line that has not
/// ended yet at most `maxLine` bytes are kept: a line that grows longer is dropped whole, up to
/// and including its newline, so a carrier that never prints a newline cannot fill the memory.
class CarrierLineBuffer {
public:
    static constexpr std::size_t maxLine = 1 << 20;

    /// The lines completed by these bytes, in order, without their newlines.
    std::vector<std::string> append(std::string_view bytes);
    /// Bytes held of the line not yet ended.
    std::size_t kept() const { return buffer_.size(); }

private:
    std::string buffer_;
    bool dropping_ = false;  // inside a line that was too long, until its newline
};

/// The folder of the running executable, from /proc/self/exe (never the working folder).
std::optional<std::filesystem::path> executableFolder();

}  // namespace quillmere
