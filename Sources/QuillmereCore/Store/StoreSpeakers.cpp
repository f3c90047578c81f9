// The speakers of each conversation: storing and identifying them, and labelling the lines.

#include "QuillmereCore/Store/Store.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "QuillmereCore/Speakers/SpeakerAssigner.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"

namespace quillmere {

namespace {

// The speaker must have at least one turn, since front() of an empty list is undefined;
// saveSpeakers checks this first. Turns need not be sorted: starts of 12, 3 and 8 give 3.
double earliestStart(const DiarizedSpeaker& speaker) {
    double earliest = speaker.turns.front().lower;
    for (const auto& turn : speaker.turns) {
        earliest = std::min(earliest, turn.lower);
    }
    return earliest;
}

}  // namespace

// Replaces all speakers of the conversation in one transaction, so a failure on the way leaves the
// old rows in place. Nothing is carried over from the deleted rows; each voice is matched with the
// known people afresh.
void Store::saveSpeakers(std::int64_t conversationID, const std::vector<DiarizedSpeaker>& speakers,
                         Date now) {
    db.transaction([&] {
        db.execute("DELETE FROM conversation_speakers WHERE conversation_id = ?", conversationID);
        // Read once per save, never cached: people may have changed since the last one.
        const auto candidates = matchCandidates();

        // Speakers without turns never spoke and take no ordinal; the others are numbered by
        // first speech, ties by label.
        std::vector<std::pair<double, const DiarizedSpeaker*>> ordered;
        for (const auto& speaker : speakers) {
            if (!speaker.turns.empty()) {
                ordered.emplace_back(earliestStart(speaker), &speaker);
            }
        }
        std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) {
                return a.first < b.first;
            }
            return a.second->label < b.second->label;
        });

        // Raised before use, so ordinals start at 1 without gaps: if A first speaks at 4.0, B at
        // 0.5 and C has no turns, B gets 1, A gets 2 and C gets no row.
        std::int64_t ordinal = 0;
        for (const auto& [start, speaker] : ordered) {
            ++ordinal;
            // A speaker without an embedding keeps both absent: it is stored and numbered all the
            // same, but cannot be matched with a person.
            std::optional<SpeakerMatcher::Match> match;
            std::optional<Blob> embedding;
            const double speech = speaker->speechSeconds();
            if (speaker->embedding) {
                const auto print = VoicePrint::normalize(*speaker->embedding);
                match = SpeakerMatcher::identify(print, speech, candidates);
                // The stored print is the normalized one that was just compared, not the raw
                // embedding.
                embedding = VoicePrint::encode(print);
            }
            // Sorted in a copy, because the caller's speakers are const and the stored turns
            // should be in time order.
            auto turns = speaker->turns;
            std::stable_sort(
                turns.begin(), turns.end(),
                [](const TimeRange& a, const TimeRange& b) { return a.lower < b.lower; });
            std::optional<std::int64_t> personID;
            std::optional<std::string> assignedBy;
            std::optional<double> similarity;
            // Person, origin and similarity are set together or stay absent together. A row
            // without a person is what unnamedVoiceBundles later looks for.
            if (match) {
                personID = match->personID;
                assignedBy = std::string(toRaw(ConversationSpeaker::AssignedBy::auto_));
                similarity = static_cast<double>(match->similarity);
            }
            db.execute("INSERT INTO conversation_speakers (conversation_id, label, ordinal, "
                       "person_id, assigned_by, similarity, embedding, speech_seconds, turns, "
                       "samples) VALUES (?,?,?,?,?,?,?,?,?,?)",
                       conversationID, speaker->label, ordinal, personID, assignedBy, similarity,
                       embedding, speech, ConversationSpeaker::json(turns),
                       ConversationSpeaker::json(speaker->samples()));
        }

        // Set even when no speaker had turns, so a conversation where nobody was found still
        // counts as done in hasSpeakers and is not queued again by queueSpeakers.
        db.execute("UPDATE conversations SET speakers_at = ?, updated_at = ? WHERE id = ?", now,
                   now, conversationID);
        // Must follow the inserts, because it reads the speakers back from the table. It opens a
        // transaction of its own inside this one, so transactions have to nest.
        applySpeakers(conversationID);
    });
}

// Loads every person that has a stored voice print. One whose print does not decode is left out
// silently and so can never be matched, but does not stop the others.
std::vector<SpeakerMatcher::Candidate> Store::matchCandidates() {
    std::vector<SpeakerMatcher::Candidate> candidates;
    for (const auto& row :
         db.query("SELECT id, embedding FROM people WHERE embedding IS NOT NULL")) {
        const auto id = row.int_("id");
        auto print = VoicePrint::decode(row.blob("embedding"));
        if (id && print) {
            candidates.push_back({*id, std::move(*print)});
        }
    }
    return candidates;
}

// Writes speaker labels and names onto the lines of one engine, or of every engine with lines when
// none is given. It leaves updated_at alone; saveSpeakers, saveTranscript and refreshSpeakerNames
// set that themselves.
void Store::applySpeakers(std::int64_t conversationID, const std::optional<std::string>& engine) {
    const auto speakers = conversationSpeakers(conversationID);
    if (speakers.empty()) {
        return;
    }
    // Listed by ordinal, so should a label occur twice the first speaker keeps it.
    std::map<std::string, std::vector<TimeRange>> turns;
    std::map<std::string, std::string> names;
    for (const auto& speaker : speakers) {
        turns.try_emplace(speaker.label, speaker.turns);
        names.try_emplace(speaker.label, speaker.displayName());
    }

    db.transaction([&] {
        const auto labelled = engine ? std::vector<std::string>{*engine} : engines(conversationID);
        for (const auto& name : labelled) {
            // Times, labels and lines are tied together by position alone, so a row must not be
            // skipped between this query and the updates below.
            const auto lines = db.query("SELECT id, start, end FROM segments WHERE conversation_id "
                                        "= ? AND engine = ? ORDER BY start, id",
                                        conversationID, name);
            std::vector<std::pair<double, double>> times;
            times.reserve(lines.size());
            for (const auto& line : lines) {
                // A missing time becomes 0 instead of dropping the line, which would shift all
                // later labels by one.
                times.emplace_back(line.double_("start").value_or(0),
                                   line.double_("end").value_or(0));
            }
            const auto labels = SpeakerAssigner::assign(times, turns);
            // The smaller size keeps the index inside both lists should their lengths differ.
            const std::size_t count = std::min(labels.size(), lines.size());
            for (std::size_t i = 0; i < count; ++i) {
                std::optional<std::string> shown;
                if (labels[i]) {
                    if (const auto found = names.find(*labels[i]); found != names.end()) {
                        shown = found->second;
                    }
                }
                // A line without a label gets NULL in both columns, which clears what an earlier
                // run wrote. The label identifies the speaker within the conversation, while the
                // name is a copy that has to be refreshed when a person changes.
                db.execute("UPDATE segments SET speaker_label = ?, speaker = ? WHERE id = ?",
                           labels[i], shown, lines[i].int_("id"));
            }
        }
    });
}

void Store::refreshSpeakerNames(const std::set<std::int64_t>& conversationIDs, Date now) {
    // Distinct update times rising with the ids, so the mirror keeps their order.
    std::int64_t k = 0;
    for (const std::int64_t id : conversationIDs) {
        applySpeakers(id);
        // The set is walked in ascending order: ids 4, 9 and 12 get now, now plus 0.00001 and now
        // plus 0.00002.
        db.execute("UPDATE conversations SET updated_at = ? WHERE id = ?",
                   now.adding(static_cast<double>(k) * 0.00001), id);
        ++k;
    }
}

// Looks at the time of the last save, not at speaker rows, so a conversation saved with no
// speakers gives true. An unknown id gives false.
bool Store::hasSpeakers(std::int64_t conversationID) {
    const auto rows =
        db.query("SELECT speakers_at FROM conversations WHERE id = ?", conversationID);
    return !rows.empty() && rows.front().double_("speakers_at").has_value();
}

// The left join keeps speakers without a person. applySpeakers depends on the order by ordinal to
// decide which of two equal labels wins.
std::vector<ConversationSpeaker> Store::conversationSpeakers(std::int64_t conversationID) {
    std::vector<ConversationSpeaker> result;
    for (const auto& row :
         db.query("SELECT cs.*, p.name AS person_name FROM conversation_speakers cs LEFT JOIN "
                  "people p ON p.id = cs.person_id\n"
                  "WHERE cs.conversation_id = ? ORDER BY cs.ordinal",
                  conversationID)) {
        result.push_back(ConversationSpeaker::fromRow(row));
    }
    return result;
}

// Counts recordings rather than conversations: two finished recordings with audio in one
// conversation add 2.
std::int64_t Store::countWithoutSpeakers() {
    const auto rows =
        db.query("SELECT COUNT(*) AS n FROM recordings r JOIN conversation_recordings "
                 "cr ON cr.recording_id = r.id\n"
                 "JOIN conversations c ON c.id = cr.conversation_id\n"
                 "WHERE r.stage = 'done' AND r.audio_path IS NOT NULL AND "
                 "c.speakers_at IS NULL");
    if (rows.empty()) {
        return 0;
    }
    return rows.front().int_("n").value_or(0);
}

// Picks recordings by the same conditions as countWithoutSpeakers. A second call leaves them
// alone, as their stage is no longer 'done'.
std::int64_t Store::queueSpeakers() {
    return db.execute("UPDATE recordings SET stage = 'extra', error = NULL\n"
                      "WHERE stage = 'done' AND audio_path IS NOT NULL AND id IN (\n"
                      "    SELECT cr.recording_id FROM conversation_recordings cr JOIN "
                      "conversations c ON c.id = cr.conversation_id\n"
                      "    WHERE c.speakers_at IS NULL)");
}

}  // namespace quillmere
