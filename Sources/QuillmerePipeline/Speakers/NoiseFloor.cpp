#include "QuillmerePipeline/Speakers/NoiseFloor.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "QuillmerePipeline/Speakers/Levels.hpp"

namespace quillmere::diarization {

namespace {

/// The level `share` of the way up `values` (which it reorders).
std::uint8_t quantile(std::vector<std::uint8_t>& values, double share) {
    const auto at =
        values.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(values.size()));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

}  // namespace

float NoiseFloor::level(const std::vector<std::uint8_t>& levels, double steadyDecibels) {
    if (levels.empty())
        return Levels::value(0);
    auto all = levels;
    const float pauses = Levels::value(quantile(all, pauseShare));
    std::vector<std::uint8_t> sounding;
    sounding.reserve(levels.size());
    for (const auto level : levels)
        if (level > 0)
            sounding.push_back(level);
    if (sounding.empty())
        return pauses;
    const float quietEnd = Levels::value(quantile(sounding, quietShare));
    return std::min(pauses, quietEnd + static_cast<float>(steadyDecibels * std::log(10.0) / 10));
}

}  // namespace quillmere::diarization
