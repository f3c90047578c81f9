// Transcripts, their timed lines and the full-text rows of a conversation.

#include "QuillmereCore/Store/Store.hpp"

#include <algorithm>

#include "QuillmereCore/Search/SearchIndex.hpp"
#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {

namespace {

// Puts the line break between lines only, so there is none at the end; no lines give an empty
// string.
std::string joinedLines(const std::vector<std::string>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            joined += '\n';
        }
        joined += lines[i];
    }
    return joined;
}

}  // namespace

// Replaces what one engine produced for the conversation and leaves other engines alone. Each line
// is kept twice, as trimmed raw text and as the text that `normalize` makes of it; the latter is
// what gets indexed. One transaction keeps lines, search rows and transcript in step.
void Store::saveTranscript(std::int64_t conversationID, std::string_view engine,
                           const std::optional<std::string>& model,
                           const std::optional<std::string>& locale,
                           const std::vector<SegmentDraft>& segments,
                           std::optional<double> processSeconds,
                           const std::function<std::string(const std::string&)>& normalize) {
    const std::string engineName(engine);
    db.transaction([&] {
        const Date now = clock();
        SearchIndex index(db);
        // The engine's previous search rows and lines go first, otherwise saving again would leave
        // them beside the new ones.
        index.removeLines(conversationID, engineName);
        db.execute("DELETE FROM segments WHERE conversation_id = ? AND engine = ?", conversationID,
                   engineName);

        // Stable, so lines that start together keep the engine's order.
        auto drafts = segments;
        std::stable_sort(
            drafts.begin(), drafts.end(),
            [](const SegmentDraft& a, const SegmentDraft& b) { return a.start < b.start; });

        // Prepared once and run for each line, which saves parsing the same statement again.
        auto insertLine = db.prepare("INSERT INTO segments (conversation_id, engine, start, end, "
                                     "speaker, raw_text, text) VALUES (?,?,?,?,?,?,?)");
        std::vector<std::string> rawLines, shownLines;
        double speech = 0;
        for (const auto& draft : drafts) {
            std::string raw = text::trim(draft.text);
            // A blank line is dropped entirely: it gets no row and no search entry, and its
            // duration does not count as speech.
            if (raw.empty()) {
                continue;
            }
            std::string shown = normalize(raw);
            insertLine.execute(conversationID, engineName, draft.start, draft.end, draft.speaker,
                               raw, shown);
            // Read straight after the insert, since a later insert on this connection would
            // replace it. The search entry needs it to point at its line.
            const std::int64_t lineID = db.lastInsertRowID();
            index.addLine(conversationID, lineID, engineName, shown);
            // Lines with no length or with reversed times add nothing: 0 to 2.5, 4 to 4 and 6 to 5
            // sum to 2.5.
            if (draft.end - draft.start > 0) {
                speech += draft.end - draft.start;
            }
            // Moved only here, after the last use of both strings in this pass.
            rawLines.push_back(std::move(raw));
            shownLines.push_back(std::move(shown));
        }

        // Relies on the pair of conversation and engine being unique. The row is written even if
        // every line was blank, with empty texts, so the transcript still exists while engines()
        // does not list it.
        db.execute("INSERT INTO transcripts (conversation_id, engine, model, locale, raw_text, "
                   "display_text, process_seconds, created_at)\n"
                   "VALUES (?,?,?,?,?,?,?,?)\n"
                   "ON CONFLICT(conversation_id, engine) DO UPDATE SET model = excluded.model, "
                   "locale = excluded.locale,\n"
                   "    raw_text = excluded.raw_text, display_text = excluded.display_text,\n"
                   "    process_seconds = excluded.process_seconds, created_at = "
                   "excluded.created_at",
                   conversationID, engineName, model, locale, joinedLines(rawLines),
                   joinedLines(shownLines), processSeconds, now);

        // Speech seconds never shrink and the first locale stays; the update time moves, so the
        // mirror sends the conversation again.
        db.execute("UPDATE conversations SET speech_seconds = MAX(speech_seconds, ?), locale = "
                   "COALESCE(locale, ?), updated_at = ?\n"
                   "WHERE id = ?",
                   speech, locale, now, conversationID);

        // The new lines so far carry only the draft's own speaker. If the conversation has stored
        // speakers, their labels and names replace it; if not, this returns at once and the
        // draft's speaker stays. Other engines' lines did not change, so they are not redone.
        applySpeakers(conversationID, engineName);
    });
}

// Removes search rows, lines and transcript in one transaction, so a search cannot lead to a line
// that is gone.
void Store::deleteTranscript(std::int64_t conversationID, std::string_view engine) {
    const std::string engineName(engine);
    db.transaction([&] {
        SearchIndex(db).removeLines(conversationID, engineName);
        db.execute("DELETE FROM segments WHERE conversation_id = ? AND engine = ?", conversationID,
                   engineName);
        db.execute("DELETE FROM transcripts WHERE conversation_id = ? AND engine = ?",
                   conversationID, engineName);
    });
}

std::vector<Transcript> Store::transcripts(std::int64_t conversationID) {
    std::vector<Transcript> result;
    for (const auto& row : db.query("SELECT * FROM transcripts WHERE conversation_id = ? ORDER BY "
                                    "engine",
                                    conversationID)) {
        result.push_back(Transcript::fromRow(row));
    }
    return result;
}

// Taken from the lines, not from the transcripts. The order by name matters, because segments()
// uses the first entry as its default.
std::vector<std::string> Store::engines(std::int64_t conversationID) {
    std::vector<std::string> result;
    for (const auto& row : db.query("SELECT DISTINCT engine FROM segments WHERE conversation_id = "
                                    "? ORDER BY engine",
                                    conversationID)) {
        if (auto engine = row.string("engine")) {
            result.push_back(std::move(*engine));
        }
    }
    return result;
}

// Without a given engine, the first by name that has lines is used: with lines from "b" and "a",
// those of "a" are returned. Lines of different engines are never mixed, and no lines give an
// empty list.
std::vector<Segment> Store::segments(std::int64_t conversationID,
                                     const std::optional<std::string>& engine) {
    std::string chosen;
    if (engine) {
        chosen = *engine;
    } else {
        const auto all = engines(conversationID);
        if (all.empty()) {
            return {};
        }
        chosen = all.front();
    }
    std::vector<Segment> result;
    for (const auto& row : db.query("SELECT * FROM segments WHERE conversation_id = ? AND engine = "
                                    "? ORDER BY start, id",
                                    conversationID, chosen)) {
        result.push_back(Segment::fromRow(row));
    }
    return result;
}

// Rebuilds the search rows for title, summary and minutes. The old rows go before the conversation
// is looked up, so one that was deleted, or a field that was emptied, leaves nothing behind in the
// index.
void Store::reindexMeta(std::int64_t conversationID) {
    SearchIndex index(db);
    index.removeMeta(conversationID);
    const auto rows =
        db.query("SELECT title, summary, minutes FROM conversations WHERE id = ?", conversationID);
    if (rows.empty()) {
        return;
    }
    // Indexed as stored, without trimming: a title of blanks is indexed too.
    for (const char* column : {"title", "summary", "minutes"}) {
        // The same name serves as the column to read and as the field in the index, so both must
        // change together.
        const auto value = rows.front().string(column);
        if (value && !value->empty()) {
            index.addMeta(conversationID, column, *value);
        }
    }
}

}  // namespace quillmere
