#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereCore/Records/ConversationKind.hpp"
#include "QuillmereCore/Records/Stage.hpp"
#include "QuillmereCore/SQL/Row.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// A conversation as lists, search results, the detail view, the trash and the mirror see it.
/// `source`, `audioAvailable`, `stage` and `error` describe its first recording (the one linked at
/// offset 0).
struct Conversation {
    std::int64_t id = 0;
    Date startedAt = Date::distantPast();
    Date endedAt = Date::distantPast();
    double speechSeconds = 0;
    std::optional<std::string> title;
    std::optional<std::string> summary;
    std::optional<std::string> minutes;
    ConversationKind kind = ConversationKind::conversation;
    std::optional<std::string> locale;
    std::string source;
    bool audioAvailable = false;
    Stage stage = Stage::done;
    std::optional<std::string> error;

    /// The start of every query that fetches conversations; callers append their own WHERE,
    /// ORDER BY and LIMIT clauses (after a line feed). It joins the conversation's recording at
    /// offset 0, so a conversation without one is in no result.
    static constexpr std::string_view rowQuery =
        "SELECT c.*, r.source AS source, (r.audio_path IS NOT NULL) AS audio_available, "
        "r.stage AS stage, r.error AS error\n"
        "FROM conversations c\n"
        "JOIN conversation_recordings cr ON cr.conversation_id = c.id AND cr.offset = 0\n"
        "JOIN recordings r ON r.id = cr.recording_id";

    /// Reads a row of `rowQuery`; never fails. Missing or unreadable columns take the defaults
    /// above (an unknown stage reads as `done`, an unknown kind as `conversation`).
    static Conversation fromRow(const Row& row);

    /// `title` when present and not empty (blanks count as a title), else the start formatted by
    /// `Formatters::dateTime`.
    std::string displayTitle() const;
    /// `endedAt` − `startedAt`; 0 when negative or not a number.
    double duration() const;

    bool operator==(const Conversation&) const = default;
};

}  // namespace quillmere
