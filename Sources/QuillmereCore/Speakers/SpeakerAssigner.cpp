#include "QuillmereCore/Speakers/SpeakerAssigner.hpp"

#include <algorithm>

namespace quillmere {

std::vector<std::optional<std::string>>
SpeakerAssigner::assign(const std::vector<std::pair<double, double>>& segments,
                        const std::map<std::string, std::vector<TimeRange>>& turns) {
    std::vector<std::optional<std::string>> labels(segments.size());
    std::optional<std::size_t> firstLabelled;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const double start = segments[i].first;
        // A line that ends before it starts counts as the single point at its start.
        const double last = std::max(start, segments[i].second);
        const std::string* bestLabel = nullptr;
        double bestOverlap = 0;
        // The map visits labels in byte order, which for UTF-8 is Unicode scalar order, so a
        // tie keeps the label that sorts first.
        for (const auto& [label, ranges] : turns) {
            double overlap = 0;
            for (const auto& turn : ranges) {
                const double part = std::min(turn.upper, last) - std::max(turn.lower, start);
                if (part > 0) {
                    overlap += part;
                }
            }
            if (overlap > bestOverlap) {
                bestOverlap = overlap;
                bestLabel = &label;
            }
        }
        if (bestLabel) {
            labels[i] = *bestLabel;
            if (!firstLabelled) {
                firstLabelled = i;
            }
        }
    }
    if (!firstLabelled) {
        return labels;
    }
    for (std::size_t i = *firstLabelled + 1; i < labels.size(); ++i) {
        if (!labels[i]) {
            labels[i] = labels[i - 1];
        }
    }
    for (std::size_t i = 0; i < *firstLabelled; ++i) {
        labels[i] = labels[*firstLabelled];
    }
    return labels;
}

}  // namespace quillmere
