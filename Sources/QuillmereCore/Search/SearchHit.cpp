/*
 * Converts hit kinds to and from raw text and builds a hit's identifier. `fromRaw` searches
 * `hitKinds` by comparing `toRaw` results, so a kind left out of that array can be neither parsed
 * nor listed.
 */
#include "QuillmereCore/Search/SearchHit.hpp"

#include <array>

namespace quillmere {
namespace {
constexpr std::array<HitKind, 4> hitKinds{HitKind::segment, HitKind::title, HitKind::summary,
                                          HitKind::minutes};
}

std::string_view toRaw(HitKind value) {
    switch (value) {
    case HitKind::segment:
        return "segment";
    case HitKind::title:
        return "title";
    case HitKind::summary:
        return "summary";
    case HitKind::minutes:
        return "minutes";
    }
    return "segment";
}

template <> std::optional<HitKind> fromRaw<HitKind>(std::string_view raw) {
    for (auto k : hitKinds)
        if (toRaw(k) == raw)
            return k;
    return std::nullopt;
}

template <> std::span<const HitKind> allCases<HitKind>() { return hitKinds; }

// Segment 42 with engines "a" and "b" gives "segment-42-a,b"; an absent segment is written as 0.
// Text and times are left out.
std::string SearchHit::id() const {
    std::string out = std::string(toRaw(kind)) + "-" + std::to_string(segmentID.value_or(0)) + "-";
    for (std::size_t i = 0; i < engines.size(); ++i)
        out += (i ? "," : "") + engines[i];
    return out;
}

}  // namespace quillmere
