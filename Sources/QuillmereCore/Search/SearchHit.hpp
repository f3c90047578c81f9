#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/Records/Conversation.hpp"
#include "QuillmereCore/SQL/RawValue.hpp"

namespace quillmere {

/// What a search hit matched; the raw texts are also the `kind` values of the full-text table.
enum class HitKind { segment, title, summary, minutes };
/// "segment", "title", "summary", "minutes".
std::string_view toRaw(HitKind value);
template <> std::optional<HitKind> fromRaw<HitKind>(std::string_view raw);
template <> std::span<const HitKind> allCases<HitKind>();

inline void to_json(Json& json, HitKind value) { writeRawJson(json, value); }
inline void from_json(const Json& json, HitKind& value) { readRawJson(json, value); }

/// One match inside a conversation: its title, summary or minutes, or a transcript line found at
/// one moment by one or more engines.
struct SearchHit {
    HitKind kind = HitKind::segment;
    std::optional<std::int64_t> segmentID;
    std::vector<std::string> engines;  // engines whose lines matched here, in the order found
    std::optional<double> start;       // seconds from the conversation's start
    std::optional<double> end;
    std::string text;
    std::optional<std::string> before;  // the preceding line of the same engine
    std::optional<std::string> after;   // the following line of the same engine

    /// "segment-42-apple", "title-0-".
    std::string id() const;
    bool operator==(const SearchHit&) const = default;
};

/// One conversation of a search result with its hits.
struct ConversationResult {
    Conversation conversation;
    std::vector<SearchHit> hits;

    std::int64_t id() const { return conversation.id; }
    bool operator==(const ConversationResult&) const = default;
};

}  // namespace quillmere

// Hashes agree with equality: equal records hash alike.
template <> struct std::hash<quillmere::SearchHit> {
    std::size_t operator()(const quillmere::SearchHit& hit) const noexcept {
        return std::hash<std::string>{}(hit.id());
    }
};
template <> struct std::hash<quillmere::ConversationResult> {
    std::size_t operator()(const quillmere::ConversationResult& result) const noexcept {
        return std::hash<std::int64_t>{}(result.id());
    }
};
