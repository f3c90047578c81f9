/*
 * Turns pipeline events into trace text and hands them from the threads that report them to a
 * reader. Writers and reader share one deque, touched only while the mutex is held, and the
 * condition variable wakes a reader that waits for the next event.
 */
#include "QuillmerePipeline/Pipeline/PipelineEvent.hpp"

#include <sstream>

namespace quillmere {

std::string PipelineEvent::debugText() const {
    std::ostringstream out;
    switch (kind) {
    case Kind::started:
        out << "started " << recordingID << ' ' << toRaw(stage);
        break;
    case Kind::progress:
        out << "progress " << recordingID << ' ' << toRaw(stage) << ' ' << fraction;
        break;
    case Kind::finished:
        out << "finished " << recordingID << ' ' << toRaw(stage);
        break;
    case Kind::failed:
        out << "failed " << recordingID << ' ' << toRaw(stage) << ": " << message;
        break;
    case Kind::skipped:
        out << "skipped " << recordingID << ' ' << toRaw(stage) << ": " << message;
        break;
    case Kind::idle:
        out << "idle";
        break;
    }
    return out.str();
}

void PipelineEventStream::yield(PipelineEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (buffer_.size() >= capacity)
            buffer_.pop_front();
        buffer_.push_back(std::move(event));
    }
    // Notified after the lock's scope has ended, so the woken reader need not wait for a mutex
    // this thread still holds.
    arrived_.notify_one();
}

std::optional<PipelineEvent> PipelineEventStream::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any waiting and after each wake-up, with the lock held:
    // buffered events return at once, and a spurious wake-up never reaches `front()` on an empty
    // deque.
    if (!arrived_.wait_for(lock, timeout, [this] { return !buffer_.empty(); }))
        return std::nullopt;
    auto event = std::move(buffer_.front());
    buffer_.pop_front();
    return event;
}

std::vector<PipelineEvent> PipelineEventStream::drain() {
    std::lock_guard lock(mutex_);
    std::vector<PipelineEvent> events(std::make_move_iterator(buffer_.begin()),
                                      std::make_move_iterator(buffer_.end()));
    buffer_.clear();
    return events;
}

}  // namespace quillmere
