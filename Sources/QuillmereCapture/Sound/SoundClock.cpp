#include "QuillmereCapture/Sound/SoundClock.hpp"

#include <algorithm>

namespace quillmere {

void SoundClock::start(Date now) {
    std::lock_guard guard(lock_);
    since_ = now;
    last_.reset();
}

void SoundClock::stop() {
    std::lock_guard guard(lock_);
    since_.reset();
    last_.reset();
}

void SoundClock::note(const AudioBuffer& buffer, Date now) {
    if (!(peakOf(buffer) > 0))
        return;
    std::lock_guard guard(lock_);
    last_ = now;
}

std::optional<double> SoundClock::silentSeconds(Date now) const {
    std::lock_guard guard(lock_);
    if (!since_)
        return std::nullopt;
    Date from = last_ ? std::max(*since_, *last_) : *since_;
    return now.since(from);
}

}  // namespace quillmere
