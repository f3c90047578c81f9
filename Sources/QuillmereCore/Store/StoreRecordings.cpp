/*
 * Keeps the rows of the recordings table, from first insert through the processing stages to the
 * removal of their audio. A recording enters at stage 'transcribe' together with its own
 * conversation, and `setStage` moves it on until 'done'. Stage and error are separate columns:
 * `pendingRecordings` offers work only while the error is NULL, so a failure parks a recording at
 * its stage until the error is cleared. Methods that queue another engine or look for expired
 * audio pick only 'done' recordings that still have an audio path.
 */
#include "QuillmereCore/Store/Store.hpp"

namespace quillmere {

namespace {

std::vector<Recording> recordings(const std::vector<Row>& rows) {
    std::vector<Recording> out;
    out.reserve(rows.size());
    for (const Row& row : rows)
        out.push_back(Recording::fromRow(row));
    return out;
}

// Takes the first row as delivered; the look-ups by id and by hash give no order, so callers
// should not count on which of several equal rows comes back.
std::optional<Recording> firstRecording(const std::vector<Row>& rows) {
    if (rows.empty())
        return std::nullopt;
    return Recording::fromRow(rows[0]);
}

// Reads the column named n, so each count query passed in must alias its result "AS n". No row or
// a NULL counts as 0.
std::int64_t countColumn(const std::vector<Row>& rows) {
    return rows.empty() ? 0 : rows[0].int_("n").value_or(0);
}

}  // namespace

Store::InsertedRecording Store::insertRecording(const NewRecording& r) {
    // Read once, so that the recording and its conversation carry the same creation time.
    const Date now = clock();
    // One transaction for three inserts: a failure part way leaves no recording without a
    // conversation or link.
    return db.transaction([&] {
        db.execute("INSERT INTO recordings (source, source_kind, original_name, original_path, "
                   "started_at, seq, duration,\n"
                   "    audio_path, audio_format, sha256, retention, expires_at, stage, "
                   "created_at)\n"
                   "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                   {r.source, toRaw(r.sourceKind), r.originalName, r.originalPath, r.startedAt,
                    r.seq, r.duration, r.audioPath, r.audioFormat, r.sha256, toRaw(r.retention),
                    r.expiresAt, "transcribe", now});
        InsertedRecording ids;
        // Must be read before the next insert, which replaces the connection's last row id.
        ids.recordingID = db.lastInsertRowID();
        // Devices that mirror the library know conversations by id, and a deleted one's mark
        // may still be on its way to them; so an id is never given again, even after the
        // newest conversation was deleted.
        db.execute("INSERT INTO conversations (id, started_at, ended_at, kind, created_at, "
                   "updated_at)\n"
                   "VALUES ((SELECT MAX(n) FROM (SELECT COALESCE(MAX(id), 0) AS n FROM "
                   "conversations UNION ALL SELECT COALESCE(MAX(id), 0) FROM "
                   "deleted_conversations)) + 1, ?,?,?,?,?)",
                   r.startedAt, r.startedAt.adding(r.duration), toRaw(r.kind), now, now);
        ids.conversationID = db.lastInsertRowID();
        // Offset 0 marks the conversation's first recording. Search joins on exactly that value,
        // so without this row the conversation would not be found.
        db.execute("INSERT INTO conversation_recordings (conversation_id, recording_id, offset) "
                   "VALUES (?,?,0)",
                   ids.conversationID, ids.recordingID);
        return ids;
    });
}

std::optional<Recording> Store::recording(std::int64_t id) {
    return firstRecording(db.query("SELECT * FROM recordings WHERE id = ?", id));
}

std::optional<Recording> Store::recording(std::string_view sha256) {
    return firstRecording(db.query("SELECT * FROM recordings WHERE sha256 = ?", sha256));
}

bool Store::hasRecording(std::string_view source, Date startedAt, std::int64_t seq) {
    return !db.query("SELECT 1 FROM recordings WHERE source = ? AND started_at = ? AND seq = ? "
                     "LIMIT 1",
                     source, startedAt, seq)
                .empty();
}

bool Store::hasRecording(std::string_view originalPath) {
    return !db.query("SELECT 1 FROM recordings WHERE original_path = ? LIMIT 1", originalPath)
                .empty();
}

std::vector<Recording> Store::pendingRecordings() {
    // Every recording is transcribed before any is summarized, newer ones first within a stage;
    // work for an added engine ("extra") waits until nothing else is pending.
    return recordings(db.query(
        "SELECT * FROM recordings WHERE stage != 'done' AND error IS NULL\n"
        "ORDER BY CASE stage WHEN 'transcribe' THEN 0 WHEN 'speakers' THEN 1 WHEN 'summarize' "
        "THEN 2 WHEN 'store' THEN 3 ELSE 4 END,\n"
        "         started_at DESC, id DESC"));
}

// Clearing the error along with the change makes the recording eligible for `pendingRecordings`
// again, unless the new stage is 'done'. The attempts count is kept.
void Store::setStage(std::int64_t recordingID, Stage stage) {
    db.execute("UPDATE recordings SET stage = ?, error = NULL WHERE id = ?", toRaw(stage),
               recordingID);
}

// The stage stays as it was, so after `retry` work resumes at the step that failed, not from the
// beginning.
void Store::setError(std::int64_t recordingID, std::string_view message) {
    db.execute("UPDATE recordings SET error = ?, attempts = attempts + 1 WHERE id = ?", message,
               recordingID);
}

void Store::retry(std::int64_t recordingID) {
    db.execute("UPDATE recordings SET error = NULL WHERE id = ?", recordingID);
}

// Recordings and given-up chunks are reset in one transaction, and the result is the sum of both.
std::int64_t Store::retryFailed() {
    return db.transaction([&] {
        return db.execute("UPDATE recordings SET error = NULL WHERE error IS NOT NULL") +
               retryGivenUpChunks();
    });
}

// A recording qualifies when at least one of its conversations has no transcript by this engine.
// Recordings still in progress keep their stage, and one already moved to 'extra' is no longer
// 'done', so a repeated call leaves it alone.
std::int64_t Store::queueEngine(std::string_view engine) {
    return db.execute("UPDATE recordings SET stage = 'extra', error = NULL\n"
                      "WHERE stage = 'done' AND audio_path IS NOT NULL AND id IN (\n"
                      "    SELECT cr.recording_id FROM conversation_recordings cr\n"
                      "    WHERE NOT EXISTS (SELECT 1 FROM transcripts t WHERE t.conversation_id "
                      "= cr.conversation_id AND t.engine = ?))",
                      engine);
}

std::int64_t Store::countMissing(std::string_view engine) {
    return countColumn(
        db.query("SELECT COUNT(*) AS n FROM recordings r JOIN conversation_recordings cr ON "
                 "cr.recording_id = r.id\n"
                 "WHERE r.stage = 'done' AND r.audio_path IS NOT NULL\n"
                 "  AND NOT EXISTS (SELECT 1 FROM transcripts t WHERE t.conversation_id = "
                 "cr.conversation_id AND t.engine = ?)",
                 engine));
}

std::map<std::string, Store::EngineSpeed> Store::engineSpeeds() {
    // The engines work on speech only (silence is cut out before them), so the speech of each
    // transcript, the sum of its lines, is what its time is measured against: a long silent
    // file would otherwise count hours of audio done in seconds. Transcripts with little speech
    // are left out: an engine's fixed start-up cost would distort their factor.
    auto rows =
        db.query("SELECT t.engine AS engine, SUM(s.speech) AS audio, "
                 "SUM(t.process_seconds) AS took, COUNT(*) AS n\n"
                 "FROM transcripts t\n"
                 "JOIN (SELECT conversation_id, engine, SUM(MAX(end - start, 0)) AS speech\n"
                 "      FROM segments GROUP BY conversation_id, engine) s\n"
                 "  ON s.conversation_id = t.conversation_id AND s.engine = t.engine\n"
                 "WHERE t.process_seconds > 0 AND s.speech > 30\n"
                 "GROUP BY t.engine");
    std::map<std::string, EngineSpeed> speeds;
    for (const Row& row : rows) {
        auto engine = row.string("engine");
        auto audio = row.double_("audio");
        auto took = row.double_("took");
        // The positive test also rejects NaN and keeps the division below from a zero divisor.
        if (!engine || !audio || !took || !(*took > 0))
            continue;
        // A ratio of sums, so long transcripts weigh more: 600 s of speech in 60 s and 60 s in 30
        // s give 660 / 90, about 7.3, not the mean of 10 and 2.
        speeds[*engine] = EngineSpeed{*audio / *took, row.int_("n").value_or(0)};
    }
    return speeds;
}

// Both columns are written every time: an absent path or format clears its column instead of
// leaving the old value.
void Store::updateAudio(std::int64_t recordingID, const std::optional<std::string>& path,
                        const std::optional<std::string>& format) {
    db.execute("UPDATE recordings SET audio_path = ?, audio_format = ? WHERE id = ?", path, format,
               recordingID);
}

// Changes the row only, not the file. With the path NULL, `expiredRecordings` no longer returns
// it.
void Store::markAudioDeleted(std::int64_t recordingID) {
    db.execute("UPDATE recordings SET audio_path = NULL, audio_deleted_at = ? WHERE id = ?",
               clock(), recordingID);
}

// Expiry is inclusive, and a NULL expiry never matches. Requiring 'done' holds back audio that a
// pending stage, 'extra' included, may still need.
std::vector<Recording> Store::expiredRecordings(Date now) {
    return recordings(db.query("SELECT * FROM recordings WHERE audio_path IS NOT NULL AND "
                               "expires_at IS NOT NULL AND expires_at <= ? AND stage = 'done'",
                               now));
}

// Recent means last inserted, not last started: an old recording imported today comes first.
std::vector<Recording> Store::recentRecordings(std::int64_t limit) {
    return recordings(db.query("SELECT * FROM recordings ORDER BY id DESC LIMIT ?", limit));
}

std::int64_t Store::unfinishedRecordingCount() {
    // Given-up chunks are failed audio too: counted in both, the processing bar's "left" (the
    // unfinished less the failed) stays true.
    return countColumn(db.query("SELECT COUNT(*) AS n FROM recordings WHERE stage != 'done'")) +
           givenUpChunkCount();
}

// Example: 5 recordings not done, 2 of them with an error, and 1 given-up chunk make 6 unfinished
// and 3 failed, so 3 are left.
std::int64_t Store::failedRecordingCount() {
    return countColumn(db.query("SELECT COUNT(*) AS n FROM recordings WHERE error IS NOT NULL")) +
           givenUpChunkCount();
}

}  // namespace quillmere
