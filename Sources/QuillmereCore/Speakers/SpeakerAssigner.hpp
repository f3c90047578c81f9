#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereCore/Records/TimeRange.hpp"

namespace quillmere {

/// Carries the diarized speakers onto an engine's transcript lines: each line gets the label of
/// the speaker who talks most during it. Diarization runs once per conversation while engines
/// may transcribe it later, so this runs once per engine.
struct SpeakerAssigner {
    SpeakerAssigner() = delete;

    /// One label per segment (start, end), in the segments' order. Lines no turn covers take the
    /// label of the nearest labelled line before them (lines before the first labelled one take
    /// its label); every entry is absent when no line overlaps any turn.
    static std::vector<std::optional<std::string>>
    assign(const std::vector<std::pair<double, double>>& segments,
           const std::map<std::string, std::vector<TimeRange>>& turns);
};

}  // namespace quillmere
