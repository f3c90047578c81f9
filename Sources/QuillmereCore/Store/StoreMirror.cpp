// The mirror: batches of a library's conversations for one device, and applying them to the
// device's own library.

#include <algorithm>
#include <limits>

#include "QuillmereCore/Search/SearchIndex.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/Text/Numbers.hpp"

namespace quillmere {
namespace {

// Copies conversations from one store to another in batches. On the sending side mirrorBatch reads
// the changes and deletions past a cursor and returns them with the advanced cursor, which
// noteMirrorSent keeps on the device row and mirrorCursor reads back. On the receiving side
// applyMirror checks the batch's library, generation and sequence against the settings, then
// replaces conversations, applies deletions and the age limit, and records the new position in one
// transaction. Outside a reset, a conversation whose local updated_at is later than the incoming
// one is kept.
constexpr double secondsPerDay = 86400;
constexpr std::string_view upsertSetting =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value";

/// What a batch costs in the size limit: a fixed share per conversation and per line, plus the
/// line texts. Titles, summaries and minutes are small beside the lines and not counted.
std::int64_t estimatedSize(const MirrorConversation& mc) {
    // Two lines of 100 and 50 bytes cost 512 + 164 + 114 = 790. Lines are counted per engine, so a
    // conversation transcribed by two engines costs both sets.
    std::int64_t total = 512;
    for (const auto& t : mc.transcripts)
        for (const auto& s : t.segments)
            total += static_cast<std::int64_t>(s.text.size()) + 64;
    return total;
}

void removeMirrored(Store& store, std::int64_t id) {
    auto& db = store.db;
    // The recording ids must be read before the conversation is deleted, because the links that
    // lead to them go with it.
    const auto recordings =
        db.query("SELECT recording_id FROM conversation_recordings WHERE conversation_id = ?", id);
    SearchIndex(db).removeConversation(id);
    // The conversation's links, transcripts, lines, minutes and speakers go with it.
    db.execute("DELETE FROM conversations WHERE id = ?", id);
    for (const auto& row : recordings)
        db.execute("DELETE FROM recordings WHERE id = ?", row.int_("recording_id"));
}

// Uses plain inserts with the library's own conversation id, so the caller must have removed an
// earlier copy first.
void insertMirrored(Store& store, const MirrorConversation& mc, Date now) {
    auto& db = store.db;
    // One recording without audio, unique to the conversation by its hash and its origin.
    db.execute("INSERT INTO recordings (source, source_kind, original_name, started_at, seq, "
               "duration, audio_path, audio_format,\n"
               "    sha256, retention, stage, created_at)\n"
               "VALUES (?, 'device', ?, ?, ?, ?, NULL, NULL, ?, 'keep', 'done', ?)",
               mc.source, mc.title.value_or(""), mc.startedAt, mc.id,
               mc.endedAt.since(mc.startedAt), "mirror:" + std::to_string(mc.id), now);
    // Read right after the insert, before another insert replaces the value.
    const std::int64_t recordingID = db.lastInsertRowID();
    // created_at is the time of arrival, but updated_at stays the library's time: localUpdatedAt
    // later compares it with incoming versions.
    db.execute("INSERT INTO conversations (id, started_at, ended_at, speech_seconds, title, "
               "summary, minutes, kind, locale, created_at, updated_at)\n"
               "VALUES (?,?,?,?,?,?,?,?,?,?,?)",
               mc.id, mc.startedAt, mc.endedAt, mc.speechSeconds, mc.title, mc.summary, mc.minutes,
               mc.kind, mc.locale, now, mc.updatedAt);
    db.execute("INSERT INTO conversation_recordings (conversation_id, recording_id, offset) "
               "VALUES (?,?,0)",
               mc.id, recordingID);

    // A library that predates per-engine minutes sends only the combined text; it belongs to
    // the first engine by name.
    Store::MinutesByEngine byEngine;
    if (mc.minutesByEngine && !mc.minutesByEngine->empty()) {
        byEngine = *mc.minutesByEngine;
    } else if (mc.minutes && !mc.minutes->empty() && !mc.transcripts.empty()) {
        std::string first = mc.transcripts.front().engine;
        for (const auto& t : mc.transcripts)
            first = std::min(first, t.engine);
        byEngine[first] = *mc.minutes;
    }
    // Writes just the per-engine rows; the combined text was inserted above. updateMinutes would
    // set updated_at to the local clock and make the copy look newer than the library's version.
    if (!byEngine.empty())
        store.replaceMinutes(mc.id, byEngine, mc.updatedAt);

    SearchIndex index(db);
    auto insertLine = db.prepare("INSERT INTO segments (conversation_id, engine, start, end, "
                                 "speaker, raw_text, text) VALUES (?,?,?,?,?,?,?)");
    for (const auto& t : mc.transcripts) {
        std::string joined;
        for (const auto& s : t.segments) {
            // A mirrored line carries one text, which fills both the raw and the display column.
            insertLine.execute(mc.id, t.engine, s.start, s.end, s.speaker, s.text, s.text);
            // Taken before the index is written, since addLine needs the segment's id and further
            // inserts could change the last row id.
            const std::int64_t segmentID = db.lastInsertRowID();
            index.addLine(mc.id, segmentID, t.engine, s.text);
            // Comparing addresses finds the first line even when its text is empty, so the lines
            // "a", "" and "b" join with two line breaks between a and b.
            if (&s != &t.segments.front())
                joined += '\n';
            joined += s.text;
        }
        db.execute("INSERT INTO transcripts (conversation_id, engine, model, locale, raw_text, "
                   "display_text, created_at) VALUES (?,?,?,?,?,?,?)",
                   mc.id, t.engine, t.model, t.locale, joined, joined, now);
    }
    store.reindexMeta(mc.id);
}

/// The local copy's change time of a conversation; absent when the copy does not hold it.
std::optional<double> localUpdatedAt(Store& store, std::int64_t id) {
    const auto rows = store.db.query("SELECT updated_at FROM conversations WHERE id = ?", id);
    if (rows.empty())
        return std::nullopt;
    return rows.front().double_("updated_at");
}

// A missing setting and one that is not a number both give nullopt; the callers choose the
// fallback.
std::optional<std::int64_t> settingInt(Store& store, std::string_view key) {
    const auto value = store.settingValue(key);
    return value ? numbers::parseInt64(*value) : std::nullopt;
}

}  // namespace

// The library's side.

std::optional<Store::MirrorBatchResult>
Store::mirrorBatch(std::string_view library, std::int64_t generation, std::int64_t seq, bool reset,
                   const std::optional<MirrorCursor>& since, const SearchFilter& filter,
                   std::int64_t scopeDays, std::optional<std::int64_t> aiDays,
                   std::int64_t maxConversations, std::int64_t maxBytes) {
    auto [where, args] = filterClause(filter);
    if (since) {
        // Past the cursor by change time, and within its time past the last id sent, so that a
        // group sharing one change time is continued where a limit cut it.
        where += " AND (c.updated_at > ? OR (c.updated_at = ? AND c.id > ?))";
        // Arguments bind by position, so they are added in the order of the placeholders: the
        // filter's own, the cursor's time twice, its id, then the limit.
        args.emplace_back(since->at);
        args.emplace_back(since->at);
        args.emplace_back(since->id);
    }
    where += " AND EXISTS (SELECT 1 FROM transcripts t WHERE t.conversation_id = c.id)";
    // One row beyond the limit is read, so that a row left untaken shows the batch was cut.
    args.emplace_back(maxConversations + 1);
    const auto rows = db.query(
        std::string(Conversation::rowQuery) + where + " ORDER BY c.updated_at, c.id LIMIT ?", args);

    std::vector<MirrorConversation> taken;
    std::int64_t total = 0;
    std::optional<MirrorCursor> last;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto u = rows[i].double_("updated_at");
        if (!u)
            continue;
        // The limits stop the batch only where the change time moves on. With a limit of 2, rows
        // changed at 5, 7 and 8 give two conversations, while 5, 7 and 7 give three. The size is
        // checked before a conversation is added, so one larger than maxBytes can still be sent,
        // and the total can end above the limit.
        if (static_cast<std::int64_t>(i) >= maxConversations || total >= maxBytes) {
            if (!last || last->at.secondsSince1970 != *u)
                break;
        }
        const Conversation conversation = Conversation::fromRow(rows[i]);
        auto mc = mirrorConversation(conversation, Date(*u));
        total += estimatedSize(mc);
        taken.push_back(std::move(mc));
        last = MirrorCursor{Date(*u), conversation.id};
    }

    std::vector<MirrorDeletion> deleted;
    if (since) {
        // A cut batch leaves later deletions for the batch that carries the later changes, so
        // the cursor never passes a change that was not sent.
        const double upper = taken.size() < rows.size() && last
                                 ? last->at.secondsSince1970
                                 : std::numeric_limits<double>::max();
        // If the batch was cut after a conversation changed at 50, a deletion at 40 goes out now
        // and one at 60 waits. When every row read was taken, the upper bound is the largest
        // double and lets all later deletions through.
        for (const auto& row :
             db.query("SELECT id, deleted_at FROM deleted_conversations WHERE deleted_at > ? AND "
                      "deleted_at <= ? ORDER BY deleted_at",
                      since->at, upper)) {
            const auto id = row.int_("id");
            const auto at = row.double_("deleted_at");
            if (id && at)
                deleted.push_back({*id, Date(*at)});
        }
    }

    // A reset batch is returned even when empty, because the receiver still has to wipe its copy.
    // Otherwise nullopt means there is nothing to send.
    if (!reset && taken.empty() && deleted.empty())
        return std::nullopt;
    std::optional<MirrorCursor> cursor = since;
    // The cursor starts at the old position and is replaced only by a greater one. After a
    // conversation at 50 and a deletion at 60 it becomes time 60 with id 0, so a conversation
    // changed at exactly 60 still matches the next query.
    auto advance = [&](const MirrorCursor& c) {
        if (!cursor || *cursor < c)
            cursor = c;
    };
    if (last)
        advance(*last);
    // A deletion's time covers no conversation sent at that time, so its id part stays 0.
    for (const auto& d : deleted)
        advance({d.at, 0});
    return MirrorBatchResult{MirrorBatch(std::string(library), generation, seq, reset, scopeDays,
                                         aiDays, std::move(taken), std::move(deleted), clock()),
                             cursor};
}

// Segments are read for each transcript's engine, so lines of an engine without a transcript row
// are not sent.
MirrorConversation Store::mirrorConversation(const Conversation& conversation, Date updatedAt) {
    MirrorConversation mc;
    mc.id = conversation.id;
    mc.startedAt = conversation.startedAt;
    mc.endedAt = conversation.endedAt;
    mc.speechSeconds = conversation.speechSeconds;
    mc.title = conversation.title;
    mc.summary = conversation.summary;
    mc.minutes = conversation.minutes;
    mc.kind = std::string(toRaw(conversation.kind));
    mc.locale = conversation.locale;
    mc.source = conversation.source;
    mc.updatedAt = updatedAt;
    for (const auto& t : transcripts(conversation.id)) {
        MirrorTranscript mt{t.engine, t.model, t.locale, {}};
        for (const auto& s : segments(conversation.id, t.engine))
            mt.segments.push_back({s.start, s.end, s.speaker, s.text});
        mc.transcripts.push_back(std::move(mt));
    }
    // Left unset when there are no per-engine rows; insertMirrored then assigns any combined text
    // to the first engine by name.
    auto byEngine = minutesByEngine(conversation.id);
    if (!byEngine.empty())
        mc.minutesByEngine = std::move(byEngine);
    return mc;
}

// Clears the recorded scope whether the mirror is turned on or off, and leaves generation,
// sequence and cursor as they were. The next noteMirrorSent records a scope again.
void Store::setMirror(std::string_view deviceID, bool enabled) {
    db.execute("UPDATE devices SET mirror = ?, mirror_scope = NULL WHERE id = ?", enabled,
               deviceID);
}

// Stores the sequence number for the next batch, not that of the one just sent. Without a cursor
// both cursor columns become NULL, which mirrorCursor reads back as no cursor.
void Store::noteMirrorSent(std::string_view deviceID, std::int64_t generation, std::int64_t nextSeq,
                           const std::optional<MirrorCursor>& cursor, std::string_view scope) {
    std::optional<Date> at;
    std::optional<std::int64_t> id;
    if (cursor) {
        at = cursor->at;
        id = cursor->id;
    }
    db.execute("UPDATE devices SET mirror_generation = ?, mirror_seq = ?, mirror_cursor = ?, "
               "mirror_cursor_id = ?, mirror_scope = ?, mirror_sent_at = ? WHERE id = ?",
               generation, nextSeq, at, id, scope, clock(), deviceID);
}

// The time alone decides whether a cursor exists; the id only refines it.
std::optional<MirrorCursor> Store::mirrorCursor(const Device& device) {
    if (!device.mirrorCursor)
        return std::nullopt;
    return MirrorCursor{*device.mirrorCursor, device.mirrorCursorID};
}

// The recorder's side.

Store::MirrorState Store::mirrorState() {
    MirrorState state;
    state.library = settingValue("mirror_library");
    // The fallback of -1, used for the sequence too, keeps a missing value from making a batch
    // numbered 0 or higher look stale.
    state.generation = settingInt(*this, "mirror_generation").value_or(-1);
    state.scopeDays = settingInt(*this, "mirror_scope_days").value_or(0);
    if (auto text = settingValue("mirror_received_at"))
        if (auto seconds = numbers::parseDouble(*text))
            state.receivedAt = Date(*seconds);
    const auto rows = db.query("SELECT COUNT(*) AS n FROM conversations");
    state.conversations = rows.empty() ? 0 : rows.front().int_("n").value_or(0);
    state.seq = settingInt(*this, "mirror_seq").value_or(-1);
    return state;
}

// With generation 4 and sequence 7 recorded for the same library, generation 3 is stale, and so is
// a reset of generation 4 with sequence 5. Generation 5 waits unless it is a reset. A batch from
// another library also needs a reset, since changes alone would land on a copy they do not belong
// to.
MirrorApplyResult Store::applyMirror(const MirrorBatch& batch, Date now) {
    const MirrorState state = mirrorState();
    const bool same = state.library && *state.library == batch.library;
    if (same && batch.generation < state.generation)
        return MirrorApplyResult::stale();
    const bool current = same && batch.generation == state.generation;
    // A reset batch fetched again after later batches of its generation were applied would
    // wipe what they brought; the copy has already moved past it.
    if (current && batch.reset && state.seq > batch.seq)
        return MirrorApplyResult::stale();
    if (!current && !batch.reset)
        return MirrorApplyResult::waiting();

    // The conversations and the mirror settings are written together, so the recorded position
    // does not describe a batch applied halfway.
    return db.transaction([&] {
        if (batch.reset)
            wipeConversations();

        std::int64_t upserted = 0;
        std::vector<std::int64_t> refused;
        for (const auto& mc : batch.conversations) {
            // Such an id has no rows in the search index; refusing the one conversation keeps
            // the rest of its batch, and the batches after it, from failing with it.
            if (mc.id < 1 || mc.id > SearchIndex::maxConversationID) {
                refused.push_back(mc.id);
                continue;
            }
            // Equal change times do not skip the conversation, so the same batch can be applied
            // again and replaces its rows with the same content.
            const auto local = localUpdatedAt(*this, mc.id);
            if (local && *local > mc.updatedAt.secondsSince1970)
                continue;  // changed here after the library's version
            // Removing the whole conversation before inserting it also drops lines and engines
            // that the new version no longer has.
            removeMirrored(*this, mc.id);
            insertMirrored(*this, mc, now);
            ++upserted;
        }

        std::int64_t deleted = 0;
        for (const auto& d : batch.deleted) {
            if (d.id < 1 || d.id > SearchIndex::maxConversationID)
                continue;  // never held here
            const auto local = localUpdatedAt(*this, d.id);
            // A deletion at 60 removes a copy changed at 60 but keeps one changed at 61. An id not
            // held here is passed over and not counted.
            if (local && *local <= d.at.secondsSince1970) {
                removeMirrored(*this, d.id);
                ++deleted;
            }
        }

        // The age limit goes by the start of the conversation, not its last change; a scope of 30
        // days puts the cutoff 2,592,000 seconds before now, and one below 1 sets no limit. It
        // runs for batches without conversations too, since the cutoff moves with time. A
        // conversation inserted above can be removed here and then counts in both totals.
        if (batch.scopeDays >= 1) {
            const Date cutoff = now.adding(-static_cast<double>(batch.scopeDays) * secondsPerDay);
            for (const auto& row :
                 db.query("SELECT id FROM conversations WHERE started_at < ?", cutoff)) {
                if (auto id = row.int_("id")) {
                    removeMirrored(*this, *id);
                    ++deleted;
                }
            }
        }

        // Applying sequence 5 again after 7 in the same generation keeps 7, so the check for old
        // resets still holds. A new generation or library takes the batch's number even if it is
        // lower.
        const std::int64_t appliedSeq = current && state.seq > batch.seq ? state.seq : batch.seq;
        db.execute(upsertSetting, "mirror_library", batch.library);
        db.execute(upsertSetting, "mirror_generation", std::to_string(batch.generation));
        db.execute(upsertSetting, "mirror_scope_days", std::to_string(batch.scopeDays));
        setSettingValue("mirror_ai_days",
                        batch.aiDays ? std::optional(std::to_string(*batch.aiDays)) : std::nullopt);
        // Stored as text that mirrorState turns back into a number with parseDouble.
        db.execute(upsertSetting, "mirror_received_at",
                   numbers::formatShortest(now.secondsSince1970));
        db.execute(upsertSetting, "mirror_seq", std::to_string(appliedSeq));
        // AI tools on the recorder read the whole copy: the library already narrowed it.
        db.execute(upsertSetting, "ai_enabled", "1");
        db.execute(upsertSetting, "ai_scope_days", "0");
        db.execute(upsertSetting, "ai_sources", "[]");
        return MirrorApplyResult::applied(upserted, deleted, std::move(refused));
    });
}

// Rows that refer to conversations and recordings are deleted before the rows they refer to.
// Settings are not touched, so the mirror's recorded position stays until applyMirror overwrites
// it.
void Store::wipeConversations() {
    db.transaction([&] {
        SearchIndex(db).removeAll();
        db.execute("DELETE FROM segments");
        db.execute("DELETE FROM transcripts");
        db.execute("DELETE FROM conversation_recordings");
        db.execute("DELETE FROM conversations");
        db.execute("DELETE FROM recordings");
    });
}

// An empty library name counts as no mirror, and a database error gives false instead of reaching
// the caller.
bool Store::isMirror() {
    try {
        const auto library = settingValue("mirror_library");
        return library && !library->empty();
    } catch (const DBError&) {
        return false;
    }
}

// Only a positive number of days is returned. A missing value, text that is not a number, 0, a
// negative number and a database error all become nullopt.
std::optional<std::int64_t> Store::mirrorAIDays() {
    try {
        const auto days = settingInt(*this, "mirror_ai_days");
        if (days && *days > 0)
            return days;
        return std::nullopt;
    } catch (const DBError&) {
        return std::nullopt;
    }
}

}  // namespace quillmere
