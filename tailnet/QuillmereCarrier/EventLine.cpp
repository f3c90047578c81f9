/*
 * Turns JSON events into text lines and writes them straight to a file descriptor, and can end the
 * process from a fatal error or a closed input. Both endings use `_Exit`, which flushes no stdio
 * buffers; an error line still gets out because `emit` calls `write` directly.
 */
#include "QuillmereCarrier/EventLine.hpp"

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace quillmere {

std::string EventWriter::line(const nlohmann::json& event) {
    // nlohmann's objects are std::maps of std::string, whose order is the byte order.
    return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool EventWriter::emit(const nlohmann::json& event) {
    const std::string text = line(event);
    std::lock_guard guard(lock_);
    std::string_view rest(text);
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // After a short write the loop goes on with the tail, still under the lock, so another
        // thread's line cannot land in the middle.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void EventWriter::fail(std::string_view message) {
    emit({{"event", "error"}, {"message", std::string(message)}});
    std::_Exit(1);
}

EventWriter& EventWriter::standard() {
    static EventWriter writer(1);
    return writer;
}

void startLifeline(int fd) {
    std::thread([fd] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
        }
        std::_Exit(0);
    }).detach();
}

}  // namespace quillmere
