/*
 * Writes conversations, recordings, links and transcript lines with plain SQL, adds the matching
 * search entries through SearchIndex, and reads two time stamps back. Each public writer does its
 * inserts inside one db.transaction call and passes the new id out as the result of its lambda.
 * addConversation comes first in use, since addLine and addRecording take the id it returns.
 */
#include "Support/LibraryRows.hpp"

#include <atomic>

#include "QuillmereCore/Search/SearchIndex.hpp"

namespace quillmere::testing {
namespace {

// Counts from 1 across the whole process, not per store, so recordings made here never share a
// number.
std::int64_t nextNumber() {
    static std::atomic<std::int64_t> n{0};
    return ++n;
}

std::int64_t insertRecording(Database& db, const std::string& source, Date startedAt,
                             double duration, const std::optional<std::string>& audioPath,
                             const std::optional<Date>& audioDeletedAt) {
    // One draw feeds both columns: number 7 gives seq 7 and sha256 "sha-7". That text is a unique
    // placeholder, not a digest of any audio file.
    auto n = nextNumber();
    db.execute("INSERT INTO recordings (source, source_kind, original_name, started_at, seq, "
               "duration, audio_path, sha256, audio_deleted_at, stage, created_at) "
               "VALUES (?,?,?,?,?,?,?,?,?,?,?)",
               {source, "file", "test.m4a", startedAt, n, duration, audioPath,
                "sha-" + std::to_string(n), audioDeletedAt, "done", startedAt});
    // Has to be read before another insert replaces the last row id.
    return db.lastInsertRowID();
}

}  // namespace

std::int64_t addConversation(Store& store, const ConversationRow& row) {
    auto& db = store.db;
    return db.transaction([&] {
        // The recording goes in first and its id is kept in a local, because the conversation
        // insert below changes what lastInsertRowID returns. The link row then needs both ids.
        auto recording = insertRecording(db, row.source, row.startedAt, row.duration, row.audioPath,
                                         row.audioDeletedAt);
        db.execute("INSERT INTO conversations (started_at, ended_at, title, summary, minutes, "
                   "kind, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?)",
                   {row.startedAt, row.startedAt.adding(row.duration), row.title, row.summary,
                    row.minutes, std::string(toRaw(row.kind)), row.startedAt, row.startedAt});
        auto id = db.lastInsertRowID();
        db.execute("INSERT INTO conversation_recordings (conversation_id, recording_id, offset) "
                   "VALUES (?,?,0)",
                   {id, recording});
        // Holds pointers to the row's optionals to avoid copying the texts; the row outlives the
        // loop.
        const std::pair<const char*, const std::optional<std::string>*> meta[] = {
            {"title", &row.title}, {"summary", &row.summary}, {"minutes", &row.minutes}};
        // A text that is absent or empty gets no search entry, though the conversation row still
        // stores it as given.
        for (const auto& [kind, text] : meta)
            if (*text && !(*text)->empty())
                SearchIndex(db).addMeta(id, kind, **text);
        return id;
    });
}

std::int64_t addLine(Store& store, std::int64_t conversationID, const std::string& engine,
                     double start, double end, const std::string& text,
                     const std::optional<std::string>& speaker) {
    auto& db = store.db;
    return db.transaction([&] {
        // The same string fills raw_text and text, so a new line starts with both columns equal.
        db.execute("INSERT INTO segments (conversation_id, engine, start, end, speaker, raw_text, "
                   "text) VALUES (?,?,?,?,?,?,?)",
                   {conversationID, engine, start, end, speaker, text, text});
        auto id = db.lastInsertRowID();
        // The search entry refers to the segment's id, so it can be added only after the insert
        // above.
        SearchIndex(db).addLine(conversationID, id, engine, text);
        return id;
    });
}

std::int64_t addRecording(Store& store, std::int64_t conversationID, double offset,
                          const std::optional<std::string>& audioPath) {
    auto& db = store.db;
    return db.transaction([&] {
        // Source, start time and the 30-second duration are fixed, and the empty last argument
        // leaves audio_deleted_at unset. Only the offset and the audio path are the caller's
        // choice.
        auto recording = insertRecording(db, "追加", Date(1'765'000'000), 30, audioPath, {});
        db.execute("INSERT INTO conversation_recordings (conversation_id, recording_id, offset) "
                   "VALUES (?,?,?)",
                   {conversationID, recording, offset});
        return recording;
    });
}

std::optional<double> updatedAt(Store& store, std::int64_t conversationID) {
    // An unknown id finds no row and also gives an empty result, so callers can't tell it from a
    // NULL column.
    auto rows =
        store.db.query("SELECT updated_at FROM conversations WHERE id = ?", {conversationID});
    return rows.empty() ? std::nullopt : rows.front().double_("updated_at");
}

std::optional<double> trashedAt(Store& store, std::int64_t conversationID) {
    auto rows =
        store.db.query("SELECT trashed_at FROM conversations WHERE id = ?", {conversationID});
    return rows.empty() ? std::nullopt : rows.front().double_("trashed_at");
}

}  // namespace quillmere::testing
