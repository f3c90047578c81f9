#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

// The records a library sends to a recorder so that the recorder's own library holds a copy of
// the conversations it may see. Their JSON form is read and written only by this program, on
// both sides of the link.

/// One timed line of a mirrored transcript.
struct MirrorSegment {
    /// Seconds from the conversation's start, as the library stores them.
    double start = 0;
    double end = 0;
    /// The speaker's display name.
    std::optional<std::string> speaker;
    /// The line as shown (not the recognizer's raw text).
    std::string text;
    bool operator==(const MirrorSegment&) const = default;
};

/// One engine's transcript of a mirrored conversation.
struct MirrorTranscript {
    std::string engine;
    std::optional<std::string> model;
    std::optional<std::string> locale;
    /// In the library's order: start, then line id.
    std::vector<MirrorSegment> segments;
    bool operator==(const MirrorTranscript&) const = default;
};

/// A conversation to insert or replace in the copy, under the library's own id.
struct MirrorConversation {
    std::int64_t id = 0;
    Date startedAt;
    Date endedAt;
    double speechSeconds = 0;
    std::optional<std::string> title;
    std::optional<std::string> summary;
    /// The combined minutes text.
    std::optional<std::string> minutes;
    /// Minutes per engine; absent when the library holds none for the conversation.
    std::optional<std::map<std::string, std::string>> minutesByEngine;
    /// The stored name of the conversation's kind ("conversation", "meeting", "voicememo").
    std::string kind = "conversation";
    std::optional<std::string> locale;
    /// The source of the conversation's first recording.
    std::string source;
    /// The library's last change of the conversation; a newer local copy wins over it.
    Date updatedAt;
    /// One per engine, by engine name.
    std::vector<MirrorTranscript> transcripts;
    bool operator==(const MirrorConversation&) const = default;
};

/// A conversation the library moved to its trash or deleted, with the time it did so.
struct MirrorDeletion {
    std::int64_t id = 0;
    Date at;
    bool operator==(const MirrorDeletion&) const = default;
};

/// A failure to write or read a batch's JSON. `description()` (and `what()`) is the text shown
/// to the user.
class MirrorFormatError : public std::exception {
public:
    explicit MirrorFormatError(std::string description) : description_(std::move(description)) {}
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

/// What one recorder receives in one go: conversations to insert or replace and conversations
/// to delete, within one generation of its copy.
struct MirrorBatch {
    /// Format version; 1 for every batch this program makes. Readers check it themselves.
    std::int64_t v = 1;
    /// The identity id of the library that made the batch.
    std::string library;
    /// A new generation starts the recorder's copy afresh.
    std::int64_t generation = 0;
    /// Serial number within the generation, from 0.
    std::int64_t seq = 0;
    /// The copy is emptied before this batch is applied (the first batch of a generation).
    bool reset = false;
    /// Conversations that started more than this many days before applying are removed; 0 for
    /// no window.
    std::int64_t scopeDays = 0;
    /// Recorded by the consumer for the recorder's AI-access window.
    std::optional<std::int64_t> aiDays;
    /// By `updatedAt`, then id.
    std::vector<MirrorConversation> conversations;
    /// By `at`.
    std::vector<MirrorDeletion> deleted;
    /// When the library made the batch.
    Date created;

    MirrorBatch(std::string library, std::int64_t generation, std::int64_t seq, bool reset,
                std::int64_t scopeDays, std::optional<std::int64_t> aiDays,
                std::vector<MirrorConversation> conversations, std::vector<MirrorDeletion> deleted,
                Date created);

    /// Compact UTF-8 JSON with the keys of every object in byte order; absent optionals are left
    /// out and times are written with `isoString`. Throws `MirrorFormatError` for a value JSON
    /// cannot hold (a number or time that is not finite).
    std::vector<std::uint8_t> jsonData() const;
    /// Reads a batch; unknown keys are ignored, `v` is taken as it stands. Throws
    /// `MirrorFormatError` when the bytes are not JSON, a required key is missing, a value has
    /// the wrong type, or a time does not read ("ISO 8601 の日時ではありません: " + the text).
    static MirrorBatch fromJSON(std::span<const std::uint8_t> data);
    static MirrorBatch fromJSON(std::string_view text);

    /// A time in UTC with exactly six fraction digits: "2026-01-05T09:30:00.250000Z". The
    /// microseconds are rounded half away from zero and carry into the second.
    static std::string isoString(Date time);
    /// A date-time with seconds and "Z" or a numeric offset, with a fraction of any length
    /// (kept to double precision); absent otherwise, also for a full stop without digits.
    static std::optional<Date> isoDate(std::string_view text);

    bool operator==(const MirrorBatch&) const = default;
};

/// What applying one batch did.
struct MirrorApplyResult {
    enum class Kind {
        /// Applied in one transaction.
        applied,
        /// From an older generation of the bound library, or a reset batch already followed by
        /// a later batch of the same generation; nothing changed.
        stale,
        /// Not a reset batch, and the copy is bound to no library, another one or an older
        /// generation; nothing changed.
        waiting,
    };
    Kind kind = Kind::waiting;
    /// For `applied`: conversations written, and conversations removed (deletions and the day
    /// window together). 0 for the other cases.
    std::int64_t upserted = 0;
    std::int64_t deleted = 0;
    /// For `applied`: ids of the batch's conversations left out because the copy cannot hold
    /// them (outside 1 … the search index's largest conversation id), in batch order.
    std::vector<std::int64_t> refused;

    static MirrorApplyResult applied(std::int64_t upserted, std::int64_t deleted,
                                     std::vector<std::int64_t> refused = {}) {
        return {Kind::applied, upserted, deleted, std::move(refused)};
    }
    static MirrorApplyResult stale() { return {Kind::stale, 0, 0, {}}; }
    static MirrorApplyResult waiting() { return {Kind::waiting, 0, 0, {}}; }
    bool operator==(const MirrorApplyResult&) const = default;
};

/// Where a device's mirror stands on the library: every change up to `at` has been sent, and of
/// the conversations last changed exactly at `at`, those with an id up to `id`. Conversations
/// often share one change time (a bulk rename touches many at once), so the id keeps a batch
/// limit from skipping the rest of such a group.
struct MirrorCursor {
    Date at;
    std::int64_t id = 0;
    auto operator<=>(const MirrorCursor&) const = default;
    bool operator==(const MirrorCursor&) const = default;
};

}  // namespace quillmere
