#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/Records/Segment.hpp"
#include "QuillmereCore/Text/Json.hpp"

/// The text side of minutes-making: cuts a transcript into parts for one language-model request
/// each, turns the notes of the parts into the input of the overview request, and composes the
/// minutes document (Markdown) from the overview and the notes. Pure functions; none fails.
/// Characters are user-perceived characters (extended grapheme clusters).
namespace quillmere::MinutesComposer {

/// One slice of the transcript sent to the model in one request.
struct Part {
    double start = 0;  // the start of its first line
    double end = 0;    // the end of its last line
    std::string text;  // its transcript lines joined by "\n"
    bool operator==(const Part&) const = default;
};

struct Topic {
    std::optional<std::string> time;  // as the model wrote it
    std::string title;
    std::string body;
    bool operator==(const Topic&) const = default;
};

/// A decision or a next-meeting item.
struct Item {
    std::optional<std::string> time;
    std::string text;
    bool operator==(const Item&) const = default;
};

struct Todo {
    std::optional<std::string> time;
    std::string task;
    std::optional<std::string> owner;
    std::optional<std::string> due;
    bool operator==(const Todo&) const = default;
};

/// What the model returns for one part.
struct PartNotes {
    std::vector<Topic> topics;
    std::vector<Item> decisions;
    std::vector<Todo> todos;
    std::vector<Item> next;
    bool operator==(const PartNotes&) const = default;

    /// Reads the JSON object with the keys "topics", "decisions", "todos" and "next" (a missing
    /// or null key is an empty list, other keys are ignored). Absent when a list is not an array,
    /// an element is not an object, a required key ("title" and "body", "text", "task") is missing
    /// or a value has the wrong type.
    static std::optional<PartNotes> fromJson(const Json& json);
    /// The same from JSON text; absent also when the text is not JSON.
    static std::optional<PartNotes> fromJsonText(std::string_view text);
    /// The same keys; absent optional fields are left out.
    Json toJson() const;
};

/// One transcript line with the time range it covers.
struct TranscriptLine {
    double time = 0;
    double end = 0;
    std::string line;
    bool operator==(const TranscriptLine&) const = default;
};

/// A part together with the notes the model gave for it.
struct PartWithNotes {
    Part part;
    PartNotes notes;
    bool operator==(const PartWithNotes&) const = default;
};

/// The segments as "[m:ss] speaker: text" lines; neighbouring segments of the same speaker are
/// joined (without separator) while the joined text stays within `maxMerge` characters.
std::vector<TranscriptLine> transcriptLines(const std::vector<SegmentDraft>& segments,
                                            std::int64_t maxMerge);

/// The transcript cut into parts of at most `size` characters each; a longer line is cut to
/// `size` characters and forms a part of its own.
std::vector<Part> parts(const std::vector<SegmentDraft>& segments, std::int64_t size);

/// The input of the overview request: one line per topic and per decision, in order.
std::string overviewInput(const std::vector<PartWithNotes>& parts);

/// The minutes document: an optional overview, then topics, decisions, todos and next items,
/// cleaned, timed within their parts, folded across parts and clipped. No final line break.
std::string markdown(const std::optional<std::string>& overview,
                     const std::vector<PartWithNotes>& parts);

/// The time the model wrote, in seconds, when it reads as m:ss or h:mm:ss and lies within the
/// part (5 seconds of slack each side); absent otherwise.
std::optional<double> clamp(const std::optional<std::string>& time, const Part& part);

/// Whether two texts say the same, compared without white space and punctuation: equal, or the
/// one contains the other when the shorter has at least 6 characters.
bool sameText(std::string_view a, std::string_view b);

/// Whether an answer only says that there is nothing ("なし", "不明", "none", "…は未定", …).
bool isNone(std::string_view text);

/// A model text as one trimmed line without surrounding list marks.
std::string cleaned(std::string_view text);

}  // namespace quillmere::MinutesComposer
