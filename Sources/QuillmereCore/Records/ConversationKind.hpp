#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "QuillmereCore/SQL/RawValue.hpp"
#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {

/// What kind of conversation it is (column `conversations.kind`).
enum class ConversationKind {
    conversation,
    meeting,
    voicememo,
};

/// The raw text: the case's name ("conversation", "meeting", "voicememo").
std::string_view toRaw(ConversationKind value);
template <> std::optional<ConversationKind> fromRaw<ConversationKind>(std::string_view raw);
template <> std::span<const ConversationKind> allCases<ConversationKind>();
/// The Japanese display text ("会話", "会議", "ボイスメモ").
std::string_view label(ConversationKind value);
/// Identifies entries of pickers and lists: the raw text.
inline std::string_view id(ConversationKind value) { return toRaw(value); }

inline void to_json(Json& json, ConversationKind value) { writeRawJson(json, value); }
inline void from_json(const Json& json, ConversationKind& value) { readRawJson(json, value); }

}  // namespace quillmere
