#include "QuillmerePipeline/Speakers/NoiseFloor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "QuillmerePipeline/Speakers/Levels.hpp"

namespace quillmere::diarization {

namespace {

/// How many frames have each level.
using Histogram = std::array<std::size_t, 256>;

/// The level of the frame `share` of the way up the frames from `lowest` on, in order of level.
std::uint8_t quantile(const Histogram& counts, std::size_t lowest, double share) {
    std::size_t total = 0;
    for (std::size_t v = lowest; v < counts.size(); ++v)
        total += counts[v];
    const auto at = static_cast<std::size_t>(share * static_cast<double>(total));
    std::size_t below = 0;
    for (std::size_t v = lowest; v < counts.size(); ++v) {
        below += counts[v];
        if (below > at)
            return static_cast<std::uint8_t>(v);
    }
    return static_cast<std::uint8_t>(counts.size() - 1);
}

}  // namespace

float NoiseFloor::level(const std::vector<std::uint8_t>& levels, double steadyDecibels) {
    if (levels.empty())
        return Levels::value(0);
    Histogram counts{};
    for (const auto level : levels)
        ++counts[level];
    const float pauses = Levels::value(quantile(counts, 0, pauseShare));
    if (counts[0] == levels.size())
        return pauses;
    // Digital silence (level 0) is left out of the sound's quiet end.
    const float quietEnd = Levels::value(quantile(counts, 1, quietShare));
    return std::min(pauses, quietEnd + static_cast<float>(steadyDecibels * std::log(10.0) / 10));
}

}  // namespace quillmere::diarization
