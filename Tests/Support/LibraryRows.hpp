#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QuillmereCore/Records/ConversationKind.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere::testing {

/// A conversation to write straight into a library, with its one recording at offset 0.
struct ConversationRow {
    Date startedAt{1'765'000'000};
    double duration = 60;
    std::string source = "この Mac";
    std::optional<std::string> title;
    std::optional<std::string> summary;
    std::optional<std::string> minutes;
    ConversationKind kind = ConversationKind::conversation;
    std::optional<std::string> audioPath;
    std::optional<Date> audioDeletedAt;
};

/// Writes the conversation, its recording and the full-text rows of its title, summary and
/// minutes (through `SearchIndex`, as the store writes them); returns the conversation's id.
std::int64_t addConversation(Store& store, const ConversationRow& row);

/// Writes one transcript line with its full-text row; returns the line's id.
std::int64_t addLine(Store& store, std::int64_t conversationID, const std::string& engine,
                     double start, double end, const std::string& text,
                     const std::optional<std::string>& speaker = std::nullopt);

/// A second recording linked to the conversation at the given offset; returns its id.
std::int64_t addRecording(Store& store, std::int64_t conversationID, double offset,
                          const std::optional<std::string>& audioPath);

/// The conversation's `updated_at`, `trashed_at` as seconds (absent when NULL).
std::optional<double> updatedAt(Store& store, std::int64_t conversationID);
std::optional<double> trashedAt(Store& store, std::int64_t conversationID);

}  // namespace quillmere::testing
