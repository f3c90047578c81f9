#pragma once

#include <cstdint>
#include <vector>

namespace quillmere {

/// Groups unnamed voices into bundles of similar voices, so that the user can name a person once
/// for many conversations.
struct VoiceBundler {
    VoiceBundler() = delete;

    struct Voice {
        /// The conversation speaker's id.
        std::int64_t id = 0;
        std::vector<float> embedding;
        /// How long the voice talks.
        double seconds = 0;
        bool operator==(const Voice&) const = default;
    };

    /// The voice ids of each bundle, bundles by total speech, longest first. Voices are visited
    /// longest first (then smaller id first) and each joins the most similar group whose centroid
    /// it reaches `threshold` with, or opens a group of its own; so long voices shape the
    /// centroids first and a group's first id is its longest voice.
    static std::vector<std::vector<std::int64_t>> bundle(const std::vector<Voice>& voices,
                                                         float threshold);
};

}  // namespace quillmere
