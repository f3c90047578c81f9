/*
 * Passes each line to the installed sink, or to standard error when none is set, with one mutex
 * held both while a sink is swapped and while it runs.
 */
#include "QuillmereCore/System/DiagnosticLog.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace quillmere::DiagnosticLog {

namespace {

std::mutex& sinkLock() {
    static std::mutex lock;
    return lock;
}

Sink& currentSink() {
    static Sink sink;
    return sink;
}

}  // namespace

void write(std::string_view line) {
    std::string whole(line);
    {
        const std::lock_guard hold(sinkLock());
        if (const Sink& sink = currentSink()) {
            // The lock is still held here, so a sink must not call back into write or
            // exchangeSink.
            sink(whole);
            return;
        }
    }
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

Sink exchangeSink(Sink sink) {
    const std::lock_guard hold(sinkLock());
    return std::exchange(currentSink(), std::move(sink));
}

}  // namespace quillmere::DiagnosticLog
