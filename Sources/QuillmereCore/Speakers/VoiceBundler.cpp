/*
 * Clusters voices greedily in one pass. The voices are sorted through pointers, each print is
 * scaled by `VoicePrint::normalize` and scored by `VoicePrint::cosine` against the groups opened
 * so far, and the voice then joins the best match or opens a new group. A placed voice is never
 * moved again, so the visiting order decides the outcome. At the end the groups are sorted by
 * total seconds and only their id lists are handed out.
 */
#include "QuillmereCore/Speakers/VoiceBundler.hpp"

#include <algorithm>
#include <optional>

#include "QuillmereCore/Speakers/VoicePrint.hpp"

namespace quillmere {

namespace {

// `sum` adds up the members' normalized prints and `centroid` is that sum normalized again; both
// keep the length of the first member's print.
struct Group {
    std::vector<float> sum;
    std::vector<float> centroid;
    std::vector<std::int64_t> ids;
    double seconds = 0;
};

}  // namespace

std::vector<std::vector<std::int64_t>> VoiceBundler::bundle(const std::vector<Voice>& voices,
                                                            float threshold) {
    std::vector<const Voice*> order;
    order.reserve(voices.size());
    for (const auto& voice : voices) {
        order.push_back(&voice);
    }
    std::stable_sort(order.begin(), order.end(), [](const Voice* a, const Voice* b) {
        if (a->seconds != b->seconds) {
            return a->seconds > b->seconds;
        }
        return a->id < b->id;
    });

    std::vector<Group> groups;
    for (const Voice* voice : order) {
        const auto p = VoicePrint::normalize(voice->embedding);
        std::optional<std::size_t> chosen;
        // Read only once `chosen` is set, so the 0 does not shut out negative scores under a
        // negative threshold.
        float bestScore = 0;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            // A print of another length is unrelated, whatever the threshold.
            if (groups[g].centroid.size() != p.size()) {
                continue;
            }
            const float s = VoicePrint::cosine(p, groups[g].centroid);
            // Written so that a NaN never qualifies; only a strictly higher score displaces the
            // group opened first.
            if (!(s >= threshold)) {
                continue;
            }
            if (!chosen || s > bestScore) {
                chosen = g;
                bestScore = s;
            }
        }
        if (chosen) {
            Group& group = groups[*chosen];
            // The length check above makes `p` as long as `sum`. Each member adds one scaled print
            // however long it talks: [1, 0] and [0, 1] sum to [1, 1], a centroid of about [0.71,
            // 0.71].
            for (std::size_t i = 0; i < group.sum.size(); ++i) {
                group.sum[i] += p[i];
            }
            group.centroid = VoicePrint::normalize(group.sum);
            group.ids.push_back(voice->id);
            group.seconds += voice->seconds;
        } else {
            groups.push_back({p, p, {voice->id}, voice->seconds});
        }
    }

    // Stable, so groups with equal totals stay in the order they were opened.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.seconds > b.seconds; });
    std::vector<std::vector<std::int64_t>> result;
    result.reserve(groups.size());
    for (auto& group : groups) {
        result.push_back(std::move(group.ids));
    }
    return result;
}

}  // namespace quillmere
