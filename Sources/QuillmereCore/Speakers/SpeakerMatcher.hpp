#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere {

/// The fixed rules of speaker identity. The float constants are compared as single-precision
/// values (0.7f is 0.699999988…, 0.08f is 0.0799999982…), the seconds in double precision.
struct SpeakerRules {
    SpeakerRules() = delete;

    /// The best similarity must be at least this for a match.
    static constexpr float matchThreshold = 0.7f;
    /// The best similarity must beat the second best by at least this.
    static constexpr float margin = 0.08f;
    /// Voices with less speech than this are never identified.
    static constexpr double minIdentifySeconds = 30;
    /// A person's print is rebuilt from voices with at least this much speech; only such voices
    /// are offered for naming.
    static constexpr double minEnrollSeconds = 20;
    /// Unnamed voices at least this similar are grouped together.
    static constexpr float bundleThreshold = 0.7f;
};

/// Decides whether a diarized voice belongs to one of the named people.
struct SpeakerMatcher {
    SpeakerMatcher() = delete;

    /// One person with a stored print.
    struct Candidate {
        std::int64_t personID = 0;
        std::vector<float> embedding;
        bool operator==(const Candidate&) const = default;
    };

    struct Match {
        std::int64_t personID = 0;
        float similarity = 0;
        bool operator==(const Match&) const = default;
    };

    /// The person whose print the voice matches as a clear winner, or absent. `people` is taken
    /// in the order the caller read them: it breaks ties between equal similarities.
    static std::optional<Match> identify(const std::vector<float>& print, double speechSeconds,
                                         const std::vector<Candidate>& people);
};

}  // namespace quillmere
