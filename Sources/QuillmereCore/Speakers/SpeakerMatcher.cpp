#include "QuillmereCore/Speakers/SpeakerMatcher.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "QuillmereCore/Speakers/VoicePrint.hpp"

namespace quillmere {

std::optional<SpeakerMatcher::Match>
SpeakerMatcher::identify(const std::vector<float>& print, double speechSeconds,
                         const std::vector<Candidate>& people) {
    // Written so that a NaN duration also gives no match.
    if (!(speechSeconds >= SpeakerRules::minIdentifySeconds) || people.empty()) {
        return std::nullopt;
    }
    std::vector<Match> scored;
    scored.reserve(people.size());
    for (const auto& candidate : people) {
        scored.push_back({candidate.personID, VoicePrint::cosine(print, candidate.embedding)});
    }
    // Stable, so equal similarities keep the candidates' order. A NaN never ranks above a number.
    std::stable_sort(scored.begin(), scored.end(), [](const Match& a, const Match& b) {
        if (std::isnan(a.similarity)) {
            return false;
        }
        return std::isnan(b.similarity) || a.similarity > b.similarity;
    });
    const Match& best = scored.front();
    if (!(best.similarity >= SpeakerRules::matchThreshold)) {
        return std::nullopt;
    }
    if (scored.size() > 1) {
        const float difference = best.similarity - scored[1].similarity;
        if (difference < SpeakerRules::margin) {
            return std::nullopt;
        }
    }
    return best;
}

}  // namespace quillmere
