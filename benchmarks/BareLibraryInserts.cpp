/*
 * Stores conversations through the plain SQLite C interface, with statements prepared once and
 * reused for every row. The pair texts of a new conversation are worked out beforehand by
 * prepareBare, so insert() only binds and steps. A line lives in `segments`, `search_index` and
 * `search_pairs`, and the two search tables share a row number computed from the conversation's id
 * and a slot. The writing methods open no transaction themselves; the caller puts begin() and
 * commit() or rollback() around them.
 */
#include "BareLibraryInserts.hpp"

#include <stdexcept>

#include "QuillmereCore/Search/SearchIndex.hpp"

namespace quillmere::benchmarks {
namespace {

// SQLITE_STATIC means that SQLite keeps the pointer and makes no copy, so the text must stay alive
// and unchanged until run() has stepped the statement. Passing a temporary string would leave a
// dangling pointer.
void bindText(sqlite3_stmt* s, int at, const std::string& text) {
    sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// A missing value becomes NULL, while a present but empty one stays an empty text.
void bindOptional(sqlite3_stmt* s, int at, const std::optional<std::string>& text) {
    if (text)
        bindText(s, at, *text);
    else
        sqlite3_bind_null(s, at);
}

}  // namespace

BareConversation prepareBare(const MirrorConversation& conversation) {
    BareConversation out;
    out.conversation = conversation;
    // One flat list over all transcripts, in the order in which insert() walks them. With
    // transcripts of 3 and 2 lines, the second one's pairs are entries 3 and 4.
    for (const auto& t : conversation.transcripts)
        for (const auto& s : t.segments)
            out.linePairs.push_back(SearchIndex::pairText(s.text));
    out.titlePairs = SearchIndex::pairText(conversation.title.value_or(""));
    out.summaryPairs = SearchIndex::pairText(conversation.summary.value_or(""));
    return out;
}

BareLibraryInserts::BareLibraryInserts(const std::filesystem::path& file) {
    // Without the CREATE flag a missing file is an error. The tables must exist already too, since
    // preparing the statements below looks them up.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open the anchor's library");
    // In WAL mode with NORMAL, a commit does not wait for the disk to sync; checkpoints do. The
    // journal mode cannot change inside a transaction, so this comes first.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                 nullptr);
    recording_ = prepare("INSERT INTO recordings (source, source_kind, original_name, started_at, "
                         "seq, duration, sha256, retention, stage, created_at) VALUES "
                         "(?, 'device', ?, ?, ?, ?, ?, 'keep', 'done', ?)");
    conversation_ = prepare("INSERT INTO conversations (id, started_at, ended_at, speech_seconds, "
                            "title, summary, minutes, kind, locale, created_at, updated_at) "
                            "VALUES (?,?,?,?,?,?,?,?,?,?,?)");
    link_ = prepare("INSERT INTO conversation_recordings (conversation_id, recording_id, offset) "
                    "VALUES (?,?,0)");
    segment_ = prepare("INSERT INTO segments (conversation_id, engine, start, end, speaker, "
                       "raw_text, text) VALUES (?,?,?,?,?,?,?)");
    index_ = prepare("INSERT INTO search_index (rowid, text, kind, conversation_id, segment_id, "
                     "engine) VALUES (?,?,?,?,?,?)");
    pairs_ = prepare("INSERT INTO search_pairs (rowid, pairs) VALUES (?, ?)");
    transcript_ = prepare("INSERT INTO transcripts (conversation_id, engine, model, locale, "
                          "raw_text, display_text, created_at) VALUES (?,?,?,?,?,?,?)");
    // The FTS5 delete command: the table's own name as a column carries the word 'delete'. It
    // needs the row number and exactly the text that was indexed, because the index takes the old
    // terms out by that text; a different text would corrupt it.
    deletePairs_ =
        prepare("INSERT INTO search_pairs (search_pairs, rowid, pairs) VALUES ('delete', ?, ?)");
    deleteIndex_ = prepare("DELETE FROM search_index WHERE rowid = ?");
    deleteSegments_ = prepare("DELETE FROM segments WHERE conversation_id = ? AND engine = ?");
    // The engine is part of the condition because the lines of all engines of a conversation share
    // one range of rows.
    storedLines_ = prepare("SELECT rowid, text FROM search_index WHERE rowid BETWEEN ? AND ? AND "
                           "kind = 'segment' AND engine = ?");
    // Updates the transcript in place when this conversation already has one from the engine,
    // which relies on a unique key over those two columns.
    upsertTranscript_ = prepare(
        "INSERT INTO transcripts (conversation_id, engine, model, locale, raw_text, display_text, "
        "created_at) VALUES (?,?,?,?,?,?,?) ON CONFLICT(conversation_id, engine) DO UPDATE SET "
        "model = excluded.model, locale = excluded.locale, raw_text = excluded.raw_text, "
        "display_text = excluded.display_text, created_at = excluded.created_at");
    touchConversation_ = prepare("UPDATE conversations SET updated_at = ? WHERE id = ?");
}

BareLibraryInserts::~BareLibraryInserts() {
    // A statement added to the class must be added here as well: sqlite3_close_v2 puts off the
    // real closing until the last statement is finalized. Finalizing a null pointer does nothing.
    for (auto* s :
         {recording_, conversation_, link_, segment_, index_, pairs_, transcript_, deletePairs_,
          deleteIndex_, deleteSegments_, upsertTranscript_, touchConversation_, storedLines_})
        sqlite3_finalize(s);
    sqlite3_close_v2(db_);
}

sqlite3_stmt* BareLibraryInserts::prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db_));
    return s;
}

// For statements that return no rows; a SELECT would stop at its first row and throw, which is why
// storedLines_ is stepped by hand. A reset alone keeps the old bindings, so they are cleared too,
// and a parameter left unbound next time is NULL.
void BareLibraryInserts::run(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE)
        throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sqlite3_sql(s));
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

// IMMEDIATE takes the write lock at once and not at the first write.
void BareLibraryInserts::begin() {
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
}
void BareLibraryInserts::commit() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }
void BareLibraryInserts::rollback() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

// Adds one text to both search tables under the same row number. Titles and summaries pass null
// for the segment and the engine, and these columns then stay NULL because run() cleared the
// bindings of the row before.
void BareLibraryInserts::indexRow(std::int64_t row, const std::string& text, const char* kind,
                                  std::int64_t conversationID, const std::int64_t* segmentID,
                                  const char* engine, const std::string& pairs) {
    sqlite3_bind_int64(index_, 1, row);
    bindText(index_, 2, text);
    sqlite3_bind_text(index_, 3, kind, -1, SQLITE_STATIC);
    sqlite3_bind_int64(index_, 4, conversationID);
    if (segmentID)
        sqlite3_bind_int64(index_, 5, *segmentID);
    if (engine)
        sqlite3_bind_text(index_, 6, engine, -1, SQLITE_STATIC);
    run(index_);
    sqlite3_bind_int64(pairs_, 1, row);
    bindText(pairs_, 2, pairs);
    run(pairs_);
}

// Needs one entry in `pairs` for each segment, in the same order. Line n goes to row firstRow(id)
// + firstSlot + n, and these rows must be free.
void BareLibraryInserts::insertLines(std::int64_t id, const MirrorTranscript& t,
                                     const std::vector<std::string>& pairs,
                                     std::int64_t firstSlot) {
    std::int64_t row = SearchIndex::firstRow(id) + firstSlot;
    std::size_t n = 0;
    for (const auto& s : t.segments) {
        sqlite3_bind_int64(segment_, 1, id);
        bindText(segment_, 2, t.engine);
        sqlite3_bind_double(segment_, 3, s.start);
        sqlite3_bind_double(segment_, 4, s.end);
        bindOptional(segment_, 5, s.speaker);
        bindText(segment_, 6, s.text);
        bindText(segment_, 7, s.text);
        run(segment_);
        // Read before indexRow, whose own inserts would replace the last row id.
        const std::int64_t segmentID = sqlite3_last_insert_rowid(db_);
        indexRow(row++, s.text, "segment", id, &segmentID, t.engine.c_str(), pairs[n++]);
    }
}

// Undoes insertLines without reading anything back: the rows follow from the number of pairs, so
// `pairs` and `firstSlot` must be those the lines were inserted with. The segments go by
// conversation and engine, whatever their number.
void BareLibraryInserts::removeLines(std::int64_t id, const MirrorTranscript& t,
                                     const std::vector<std::string>& pairs,
                                     std::int64_t firstSlot) {
    const std::int64_t first = SearchIndex::firstRow(id) + firstSlot;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::int64_t row = first + static_cast<std::int64_t>(i);
        sqlite3_bind_int64(deletePairs_, 1, row);
        bindText(deletePairs_, 2, pairs[i]);
        run(deletePairs_);
        sqlite3_bind_int64(deleteIndex_, 1, row);
        run(deleteIndex_);
    }
    sqlite3_bind_int64(deleteSegments_, 1, id);
    bindText(deleteSegments_, 2, t.engine);
    run(deleteSegments_);
}

// Finds the lines through the index itself, so the caller need not know their slots or pairs.
void BareLibraryInserts::removeStoredLines(std::int64_t id, const std::string& engine) {
    sqlite3_bind_int64(storedLines_, 1, SearchIndex::firstRow(id) + SearchIndex::firstLineSlot);
    sqlite3_bind_int64(storedLines_, 2, SearchIndex::lastRow(id));
    bindText(storedLines_, 3, engine);
    std::vector<std::pair<std::int64_t, std::string>> rows;
    // All rows are collected and the query is reset before the first delete, so that the table
    // does not change under an open read.
    while (sqlite3_step(storedLines_) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(storedLines_, 1));
        rows.emplace_back(sqlite3_column_int64(storedLines_, 0),
                          text ? std::string(text, static_cast<std::size_t>(
                                                       sqlite3_column_bytes(storedLines_, 1)))
                               : std::string());
    }
    sqlite3_reset(storedLines_);
    sqlite3_clear_bindings(storedLines_);
    for (const auto& [row, text] : rows) {
        sqlite3_bind_int64(deleteIndex_, 1, row);
        run(deleteIndex_);
        // The pairs are derived again from the stored text and have to come out as they were
        // indexed, as the delete command requires.
        const auto pairs = SearchIndex::pairText(text);
        sqlite3_bind_int64(deletePairs_, 1, row);
        bindText(deletePairs_, 2, pairs);
        run(deletePairs_);
    }
    sqlite3_bind_int64(deleteSegments_, 1, id);
    bindText(deleteSegments_, 2, engine);
    run(deleteSegments_);
}

void BareLibraryInserts::replaceLines(std::int64_t id, const MirrorTranscript& next,
                                      const std::vector<std::string>& nextPairs,
                                      std::int64_t firstSlot, double now) {
    // The old lines go first because the new ones may take the same rows. If 3 lines at slot f are
    // replaced by 5, slots f + 3 and f + 4 must be free as well.
    removeStoredLines(id, next.engine);
    insertLines(id, next, nextPairs, firstSlot);
    std::string joined;
    // One line of text per segment, with no newline at the end. Empty texts at the start add no
    // newline either.
    for (const auto& s : next.segments) {
        if (!joined.empty())
            joined += '\n';
        joined += s.text;
    }
    sqlite3_bind_int64(upsertTranscript_, 1, id);
    bindText(upsertTranscript_, 2, next.engine);
    bindOptional(upsertTranscript_, 3, next.model);
    bindOptional(upsertTranscript_, 4, next.locale);
    bindText(upsertTranscript_, 5, joined);
    bindText(upsertTranscript_, 6, joined);
    sqlite3_bind_double(upsertTranscript_, 7, now);
    run(upsertTranscript_);
    // Marks the conversation itself as changed, with the same time as the transcript.
    sqlite3_bind_double(touchConversation_, 1, now);
    sqlite3_bind_int64(touchConversation_, 2, id);
    run(touchConversation_);
}

void BareLibraryInserts::insert(const BareConversation& bare) {
    const auto& c = bare.conversation;
    // Named variables, because the bindings point into them until run(). The hash column gets a
    // text made from the id, such as "bare:42", which differs for each conversation.
    const std::string sha = "bare:" + std::to_string(c.id);
    const std::string name = c.title.value_or("");
    bindText(recording_, 1, c.source);
    bindText(recording_, 2, name);
    sqlite3_bind_double(recording_, 3, c.startedAt.secondsSince1970);
    sqlite3_bind_int64(recording_, 4, ++sequence_);
    sqlite3_bind_double(recording_, 5, c.endedAt.since(c.startedAt));
    bindText(recording_, 6, sha);
    sqlite3_bind_double(recording_, 7, c.updatedAt.secondsSince1970);
    run(recording_);
    // Kept for the link row below; the insert of the conversation overwrites SQLite's last row id.
    const std::int64_t recordingID = sqlite3_last_insert_rowid(db_);

    // The id is given and not left to SQLite, since the search rows are computed from it.
    sqlite3_bind_int64(conversation_, 1, c.id);
    sqlite3_bind_double(conversation_, 2, c.startedAt.secondsSince1970);
    sqlite3_bind_double(conversation_, 3, c.endedAt.secondsSince1970);
    sqlite3_bind_double(conversation_, 4, c.speechSeconds);
    bindOptional(conversation_, 5, c.title);
    bindOptional(conversation_, 6, c.summary);
    bindOptional(conversation_, 7, c.minutes);
    bindText(conversation_, 8, c.kind);
    bindOptional(conversation_, 9, c.locale);
    sqlite3_bind_double(conversation_, 10, c.updatedAt.secondsSince1970);
    sqlite3_bind_double(conversation_, 11, c.updatedAt.secondsSince1970);
    run(conversation_);
    sqlite3_bind_int64(link_, 1, c.id);
    sqlite3_bind_int64(link_, 2, recordingID);
    run(link_);

    // `line` counts through the flat pair list and `slot` through the search rows, both across
    // transcripts. After a first transcript of 3 lines, the second starts 3 entries and 3 rows
    // further on and does not collide with it.
    std::size_t line = 0;
    std::int64_t slot = SearchIndex::firstLineSlot;
    for (const auto& t : c.transcripts) {
        const std::vector<std::string> pairs(bare.linePairs.begin() + static_cast<long>(line),
                                             bare.linePairs.begin() +
                                                 static_cast<long>(line + t.segments.size()));
        insertLines(c.id, t, pairs, slot);
        line += t.segments.size();
        slot += static_cast<std::int64_t>(t.segments.size());
        std::string joined;
        for (const auto& s : t.segments) {
            if (!joined.empty())
                joined += '\n';
            joined += s.text;
        }
        sqlite3_bind_int64(transcript_, 1, c.id);
        bindText(transcript_, 2, t.engine);
        bindOptional(transcript_, 3, t.model);
        bindOptional(transcript_, 4, t.locale);
        bindText(transcript_, 5, joined);
        bindText(transcript_, 6, joined);
        sqlite3_bind_double(transcript_, 7, c.updatedAt.secondsSince1970);
        run(transcript_);
    }
    // The title and the summary have fixed rows, 1 and 2 after the conversation's first. A missing
    // or empty one gets no row, so its prepared pairs go unused.
    if (c.title && !c.title->empty())
        indexRow(SearchIndex::firstRow(c.id) + 1, *c.title, "title", c.id, nullptr, nullptr,
                 bare.titlePairs);
    if (c.summary && !c.summary->empty())
        indexRow(SearchIndex::firstRow(c.id) + 2, *c.summary, "summary", c.id, nullptr, nullptr,
                 bare.summaryPairs);
}

}  // namespace quillmere::benchmarks
