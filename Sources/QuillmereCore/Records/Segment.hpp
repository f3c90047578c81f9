#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QuillmereCore/SQL/Row.hpp"
#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {

/// One timed line of a transcript (a row of `segments`); times are seconds from the
/// conversation's start.
struct Segment {
    std::int64_t id = 0;
    std::int64_t conversationID = 0;
    std::string engine;
    double start = 0;
    double end = 0;
    /// A person's name or a numbered speaker name; absent until speakers are told apart.
    std::optional<std::string> speaker;
    /// The line as recognised, trimmed.
    std::string rawText;
    /// The line as shown.
    std::string text;

    /// Reads a whole `segments` row (its `speaker_label` is not kept); never fails.
    static Segment fromRow(const Row& row);

    bool operator==(const Segment&) const = default;
};

/// One line as a transcription engine produced it, before it is stored.
struct SegmentDraft {
    SegmentDraft() = default;
    SegmentDraft(double start, double end, std::string text,
                 std::optional<std::string> speaker = std::nullopt)
        : start(start), end(end), text(std::move(text)), speaker(std::move(speaker)) {}

    double start = 0;
    double end = 0;
    std::string text;
    std::optional<std::string> speaker;

    bool operator==(const SegmentDraft&) const = default;
};

/// JSON object with the keys "start", "end", "text" and, when present, "speaker". Reading throws
/// the JSON library's error when a required key is missing or of the wrong type.
void to_json(Json& json, const SegmentDraft& draft);
void from_json(const Json& json, SegmentDraft& draft);

}  // namespace quillmere
