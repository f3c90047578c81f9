/*
 * Measures how far a set of requested minutes has come by comparing two snapshots keyed by engine.
 */
#include "QuillmereRecorder/MirrorMinutes.hpp"

#include <algorithm>

namespace quillmere::MirrorMinutes {

std::size_t arrived(const std::vector<std::string>& engines, const Store::MinutesByEngine& earlier,
                    const Store::MinutesByEngine& current) {
    return static_cast<std::size_t>(
        std::count_if(engines.begin(), engines.end(), [&](const std::string& engine) {
            // With A unchanged, B changed and C missing from `current`, only B counts, giving 1.
            const auto now = current.find(engine);
            if (now == current.end())
                return false;
            const auto before = earlier.find(engine);
            return before == earlier.end() || before->second != now->second;
        }));
}

bool complete(std::size_t engineCount, std::size_t arrivedCount) {
    // An empty engine list gives `arrived` 0, so it does not complete.
    return engineCount >= 2 ? arrivedCount == engineCount : arrivedCount >= 1;
}

double fraction(std::size_t engineCount, std::size_t arrivedCount) {
    // The floor of 1 avoids dividing by zero, and the casts keep the fraction: 1 of 2 gives 0.5.
    return static_cast<double>(arrivedCount) /
           static_cast<double>(std::max<std::size_t>(1, engineCount));
}

}  // namespace quillmere::MirrorMinutes
