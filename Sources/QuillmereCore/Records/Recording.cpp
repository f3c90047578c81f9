/*
 * Builds a Recording from one database row, column by column: non-optional fields fall back to a
 * fixed default when the row yields no value, while optional ones take the lookup result
 * unchanged, so absence stays visible to isFailed() and other readers.
 */
#include "QuillmereCore/Records/Recording.hpp"

namespace quillmere {

Recording Recording::fromRow(const Row& row) {
    Recording r;
    r.id = row.int_("id").value_or(0);
    r.source = row.string("source").value_or("");
    // A missing column is turned into empty text, which matches no raw name, so it ends as `file`
    // just as an unknown name does.
    r.sourceKind =
        fromRaw<SourceKind>(row.string("source_kind").value_or("")).value_or(SourceKind::file);
    r.originalName = row.string("original_name").value_or("");
    r.originalPath = row.string("original_path");
    r.startedAt = row.date("started_at").value_or(Date::distantPast());
    r.seq = row.int_("seq").value_or(0);
    r.duration = row.double_("duration").value_or(0);
    r.audioPath = row.string("audio_path");
    r.audioFormat = row.string("audio_format");
    r.sha256 = row.string("sha256").value_or("");
    r.retention =
        fromRaw<Retention>(row.string("retention").value_or("")).value_or(Retention::keep);
    r.expiresAt = row.date("expires_at");
    r.audioDeletedAt = row.date("audio_deleted_at");
    r.stage = fromRaw<Stage>(row.string("stage").value_or("")).value_or(Stage::transcribe);
    r.error = row.string("error");
    r.attempts = row.int_("attempts").value_or(0);
    r.createdAt = row.date("created_at").value_or(Date::distantPast());
    return r;
}

}  // namespace quillmere
