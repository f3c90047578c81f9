#include "QuillmereCore/Store/Store.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuillmereCore/Records/TimeRange.hpp"
#include "QuillmereCore/Speakers/SpeakerMatcher.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"
#include "QuillmereCore/System/QuillmereError.hpp"
#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {

namespace {

// A similarity read back from the table differs from a fresh one by rounding at most; smaller
// moves than this are not worth a write.
constexpr double similarityTolerance = 0.0005;
// What a missing similarity compares as: below every real cosine.
constexpr double noSimilarity = -9;
// The voices whose prints tell the current form: readable prints. The newest of them (the last
// saved) was made by the running version's printer; prints of other lengths are of older forms
// and are never mixed with it.
constexpr std::string_view currentFormCondition =
    "length(embedding) > 0 AND length(embedding) % 4 = 0";

std::optional<std::string> nonEmpty(const std::optional<std::string>& note) {
    if (!note || note->empty())
        return std::nullopt;
    return note;
}

QuillmereError emptyName() { return QuillmereError(40, "名前が空です"); }

}  // namespace

std::vector<Person> Store::people() {
    std::vector<Person> result;
    // An outdated print: of another form than the newest voice's, or none left while the user
    // named voices of older forms only.
    for (const Row& row : db.query(
             "WITH form AS (SELECT length(embedding) AS bytes FROM conversation_speakers WHERE " +
             std::string(currentFormCondition) +
             " ORDER BY id DESC LIMIT 1)\n"
             "SELECT p.*, (SELECT COUNT(DISTINCT cs.conversation_id) FROM "
             "conversation_speakers cs WHERE cs.person_id = p.id) AS conversation_count,\n"
             "COALESCE((SELECT CASE WHEN p.embedding IS NOT NULL THEN length(p.embedding) <> "
             "form.bytes ELSE EXISTS (SELECT 1 FROM conversation_speakers u WHERE u.person_id = "
             "p.id AND u.assigned_by = 'user' AND length(u.embedding) > 0) END FROM form), 0) "
             "AS print_outdated\n"
             "FROM people p ORDER BY p.name"))
        result.push_back(Person::fromRow(row));
    return result;
}

std::optional<std::size_t> Store::currentPrintLength() {
    const auto rows = db.query("SELECT length(embedding) AS bytes FROM conversation_speakers "
                               "WHERE " +
                               std::string(currentFormCondition) + " ORDER BY id DESC LIMIT 1");
    if (rows.empty())
        return std::nullopt;
    if (const auto bytes = rows.front().int_("bytes"))
        return static_cast<std::size_t>(*bytes / 4);
    return std::nullopt;
}

std::int64_t Store::createPerson(std::string_view name, Date consentAt,
                                 const std::optional<std::string>& note, Date now) {
    const std::string trimmed = text::trim(name);
    if (trimmed.empty())
        throw emptyName();
    // The id is read in the insert's own transaction, so that no other thread's insert comes
    // between them.
    return db.transaction([&] {
        db.execute("INSERT INTO people (name, consent_at, note, created_at, updated_at) "
                   "VALUES (?,?,?,?,?)",
                   trimmed, consentAt, nonEmpty(note), now, now);
        return db.lastInsertRowID();
    });
}

void Store::updatePerson(std::int64_t id, const std::optional<std::string>& name,
                         const std::optional<Date>& consentAt,
                         const std::optional<std::string>& note) {
    db.transaction([&] {
        if (name) {
            const std::string trimmed = text::trim(*name);
            if (trimmed.empty())
                return;
            db.execute("UPDATE people SET name = ?, updated_at = ? WHERE id = ?", trimmed, clock(),
                       id);
            refreshSpeakerNames(conversations(id), clock());
        }
        if (consentAt)
            db.execute("UPDATE people SET consent_at = ?, updated_at = ? WHERE id = ?", *consentAt,
                       clock(), id);
        if (note)
            db.execute("UPDATE people SET note = ?, updated_at = ? WHERE id = ?", nonEmpty(note),
                       clock(), id);
    });
}

void Store::deletePerson(std::int64_t id) {
    db.transaction([&] {
        const auto touched = conversations(id);
        // The voices' prints go with the person: they are personal data given with the person's
        // consent, and a voice without a print is never matched or offered again.
        db.execute("UPDATE conversation_speakers SET person_id = NULL, assigned_by = NULL, "
                   "similarity = NULL, embedding = NULL WHERE person_id = ?",
                   id);
        db.execute("DELETE FROM people WHERE id = ?", id);
        refreshSpeakerNames(touched, clock());
    });
}

std::set<std::int64_t> Store::conversations(std::int64_t ofPerson) {
    std::set<std::int64_t> ids;
    for (const Row& row :
         db.query("SELECT DISTINCT conversation_id FROM conversation_speakers WHERE person_id = ?",
                  ofPerson))
        if (auto id = row.int_("conversation_id"))
            ids.insert(*id);
    return ids;
}

std::int64_t Store::assignVoices(const std::vector<std::int64_t>& voiceIDs,
                                 std::optional<std::int64_t> personID) {
    if (voiceIDs.empty())
        return 0;
    return db.transaction([&] {
        const std::string list = Database::placeholders(voiceIDs.size());
        const Arguments ids = Arguments(voiceIDs.begin(), voiceIDs.end());

        std::set<std::int64_t> concerned;
        for (const Row& row : db.query("SELECT DISTINCT person_id FROM conversation_speakers "
                                       "WHERE id IN (" +
                                           list + ") AND person_id IS NOT NULL",
                                       ids))
            if (auto id = row.int_("person_id"))
                concerned.insert(*id);
        std::set<std::int64_t> touched;
        for (const Row& row :
             db.query("SELECT DISTINCT conversation_id FROM conversation_speakers WHERE id IN (" +
                          list + ")",
                      ids))
            if (auto id = row.int_("conversation_id"))
                touched.insert(*id);

        Arguments decision{Argument(personID)};
        decision.insert(decision.end(), ids.begin(), ids.end());
        db.execute("UPDATE conversation_speakers SET person_id = ?, assigned_by = 'user', "
                   "similarity = NULL, hidden = 0 WHERE id IN (" +
                       list + ")",
                   decision);

        if (personID)
            concerned.insert(*personID);
        for (std::int64_t person : concerned)
            rebuildVoicePrint(person);
        touched.merge(reidentify());
        refreshSpeakerNames(touched, clock());
        return static_cast<std::int64_t>(touched.size());
    });
}

void Store::rebuildVoicePrint(std::int64_t personID) {
    // Only the user's own links feed a print: an automatic match that went wrong must not pull
    // the print towards the wrong voice.
    // Only voices of the current form: a print of an older form set first would make the mean
    // drop every newer voice, and the person would never be suggested again.
    const auto form = currentPrintLength();
    std::vector<std::pair<std::vector<float>, double>> voices;
    for (const Row& row : db.query("SELECT embedding, speech_seconds FROM conversation_speakers\n"
                                   "WHERE person_id = ? AND assigned_by = 'user' AND embedding IS "
                                   "NOT NULL",
                                   personID))
        if (auto print = VoicePrint::decode(row.blob("embedding")); print && print->size() == form)
            voices.emplace_back(std::move(*print), row.double_("speech_seconds").value_or(0));

    std::vector<std::vector<float>> chosen;
    for (const auto& [print, seconds] : voices)
        if (seconds >= SpeakerRules::minEnrollSeconds)
            chosen.push_back(print);
    if (chosen.empty())
        for (const auto& voice : voices)
            chosen.push_back(voice.first);

    const auto print = VoicePrint::mean(chosen);
    const std::optional<Blob> stored =
        print ? std::optional<Blob>(VoicePrint::encode(*print)) : std::nullopt;
    db.execute("UPDATE people SET embedding = ?, samples = ?, updated_at = ? WHERE id = ?", stored,
               static_cast<std::int64_t>(chosen.size()), clock(), personID);
}

std::set<std::int64_t> Store::reidentify() {
    const auto candidates = matchCandidates();
    const auto form = currentPrintLength();
    std::set<std::int64_t> changed;
    // The user's decisions and the voices the user chose not to name are never matched again.
    const auto rows = db.query("SELECT id, conversation_id, person_id, similarity, embedding, "
                               "speech_seconds FROM conversation_speakers\n"
                               "WHERE (assigned_by IS NULL OR assigned_by = 'auto') AND hidden = 0 "
                               "AND embedding IS NOT NULL");
    for (const Row& row : rows) {
        const auto id = row.int_("id");
        const auto conversationID = row.int_("conversation_id");
        const auto print = VoicePrint::decode(row.blob("embedding"));
        // A voice of an older form is set aside: no print of the current form can be compared
        // with it, and what it was matched to stays until it is measured again.
        if (!id || !conversationID || !print || print->size() != form)
            continue;

        const auto match =
            SpeakerMatcher::identify(*print, row.double_("speech_seconds").value_or(0), candidates);
        const auto current = row.int_("person_id");
        const double stored = row.double_("similarity").value_or(noSimilarity);
        const double fresh = match ? static_cast<double>(match->similarity) : noSimilarity;

        bool rewrite = false;
        bool counted = false;
        if (match ? current == match->personID : !current) {
            rewrite = std::fabs(fresh - stored) > similarityTolerance;
        } else {
            rewrite = counted = true;
        }
        if (!rewrite)
            continue;
        if (match)
            db.execute("UPDATE conversation_speakers SET person_id = ?, assigned_by = ?, "
                       "similarity = ? WHERE id = ?",
                       match->personID, "auto", static_cast<double>(match->similarity), *id);
        else
            db.execute("UPDATE conversation_speakers SET person_id = ?, assigned_by = ?, "
                       "similarity = ? WHERE id = ?",
                       std::nullopt, std::nullopt, std::nullopt, *id);
        if (counted)
            changed.insert(*conversationID);
    }
    return changed;
}

}  // namespace quillmere

namespace quillmere {

std::vector<Store::VoicesToMeasure> Store::voicesOfOtherForm(std::size_t printLength) {
    // Only a conversation of one recording: the turns are times in that recording's audio.
    const auto rows = db.query(
        "SELECT cs.id, cs.conversation_id, cs.label, cs.turns, r.audio_path\n"
        "FROM conversation_speakers cs\n"
        "JOIN conversation_recordings cr ON cr.conversation_id = cs.conversation_id\n"
        "JOIN recordings r ON r.id = cr.recording_id\n"
        "WHERE length(cs.embedding) > 0 AND length(cs.embedding) <> ? AND r.audio_path IS NOT "
        "NULL AND (SELECT COUNT(*) FROM conversation_recordings o WHERE o.conversation_id = "
        "cs.conversation_id) = 1\n"
        "ORDER BY cs.conversation_id, cs.id",
        static_cast<std::int64_t>(printLength * 4));
    std::vector<VoicesToMeasure> result;
    for (const Row& row : rows) {
        const auto id = row.int_("id");
        const auto conversationID = row.int_("conversation_id");
        const auto label = row.string("label");
        const auto audioPath = row.string("audio_path");
        if (!id || !conversationID || !label || !audioPath)
            continue;
        auto turns = timeRanges::parse(row.string("turns"));
        if (turns.empty())
            continue;
        if (result.empty() || result.back().conversationID != *conversationID)
            result.push_back({*conversationID, *audioPath, {}, {}});
        result.back().turns[*label] = std::move(turns);
        result.back().voiceIDs[*label] = *id;
    }
    return result;
}

std::int64_t Store::replaceVoicePrints(const std::map<std::int64_t, std::vector<float>>& prints) {
    if (prints.empty())
        return 0;
    return db.transaction([&] {
        std::set<std::int64_t> concerned;
        for (const auto& [id, print] : prints) {
            db.execute("UPDATE conversation_speakers SET embedding = ? WHERE id = ?",
                       Blob(VoicePrint::encode(VoicePrint::normalize(print))), id);
            for (const Row& row : db.query("SELECT person_id FROM conversation_speakers WHERE id = "
                                           "? AND assigned_by = 'user' AND person_id IS NOT NULL",
                                           id))
                if (auto person = row.int_("person_id"))
                    concerned.insert(*person);
        }
        for (std::int64_t person : concerned)
            rebuildVoicePrint(person);
        auto touched = reidentify();
        refreshSpeakerNames(touched, clock());
        return static_cast<std::int64_t>(touched.size());
    });
}

}  // namespace quillmere
