#include "QuillmereCapture/Sound/SystemMix.hpp"

#include <algorithm>

namespace quillmere {

void SystemMix::push(const AudioBuffer& buffer) {
    const float* source = buffer.channel(0);
    if (!source)
        return;
    std::lock_guard guard(lock_);
    samples_.insert(samples_.end(), source, source + buffer.frameLength());
    if (samples_.size() > maxBacklog)
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(
                                                                samples_.size() - maxBacklog));
}

void SystemMix::mix(AudioBuffer& buffer) {
    float* target = buffer.channel(0);
    if (!target)
        return;
    std::lock_guard guard(lock_);
    const auto n =
        std::min<std::size_t>(samples_.size(), static_cast<std::size_t>(buffer.frameLength()));
    for (std::size_t i = 0; i < n; ++i) {
        float sum = target[i] + samples_[i];
        sum = std::min(sum, 1.0f);
        sum = std::max(sum, -1.0f);
        target[i] = sum;
    }
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
}

void SystemMix::reset() {
    std::lock_guard guard(lock_);
    samples_.clear();
}

std::size_t SystemMix::count() const {
    std::lock_guard guard(lock_);
    return samples_.size();
}

}  // namespace quillmere
