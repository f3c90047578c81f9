#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere {

/// The carrier event lines on standard output, the only channel through which a carrier talks to
/// the application that started it.
///
/// A line is one JSON object, compact, keys in ascending byte order, UTF-8 written as it is
/// (invalid bytes become U+FFFD), then "\n". Each line goes out in one write under one lock, so
/// lines from different threads never interleave and each reaches the parent at once.
class EventWriter {
public:
    explicit EventWriter(int fd = 1) : fd_(fd) {}
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    /// The text of one event line, "\n" included.
    static std::string line(const nlohmann::json& event);

    /// Writes one event line; false when it could not be written (callers ignore that).
    bool emit(const nlohmann::json& event);

    /// Writes {"event":"error","message":message} and ends the process with status 1 at once:
    /// nothing is cleaned up after a fatal failure.
    [[noreturn]] void fail(std::string_view message);

    /// The writer of the process's standard output.
    static EventWriter& standard();

private:
    int fd_;
    std::mutex lock_;
};

/// With a life-line the carrier reads its standard input to its end (or a read error),
/// discarding what it reads, and then ends the process at once with status 0, whatever else is
/// running, without an event. Starts that reader on a thread of its own.
void startLifeline(int fd = 0);

}  // namespace quillmere
