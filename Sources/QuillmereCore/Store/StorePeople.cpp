#include "QuillmereCore/Store/Store.hpp"

#include <cmath>
#include <utility>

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

std::optional<std::string> nonEmpty(const std::optional<std::string>& note) {
    if (!note || note->empty())
        return std::nullopt;
    return note;
}

QuillmereError emptyName() { return QuillmereError(40, "名前が空です"); }

}  // namespace

std::vector<Person> Store::people() {
    std::vector<Person> result;
    for (const Row& row : db.query("SELECT p.*, (SELECT COUNT(DISTINCT cs.conversation_id) FROM "
                                   "conversation_speakers cs WHERE cs.person_id = p.id) AS "
                                   "conversation_count\n"
                                   "FROM people p ORDER BY p.name"))
        result.push_back(Person::fromRow(row));
    return result;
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
    std::vector<std::pair<std::vector<float>, double>> voices;
    for (const Row& row : db.query("SELECT embedding, speech_seconds FROM conversation_speakers\n"
                                   "WHERE person_id = ? AND assigned_by = 'user' AND embedding IS "
                                   "NOT NULL",
                                   personID))
        if (auto print = VoicePrint::decode(row.blob("embedding")))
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
        if (!id || !conversationID || !print)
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
