/*
 * Groups the stored voices that have no person yet, and hides voices or brings them back. Each
 * usable row is split in two: its print goes to VoiceBundler, its details into a map under the
 * same id, and the groups of ids that come back are joined with the details again. The hidden
 * column links the methods: hideVoices sets or clears it, and voices that have it set are left out
 * of the bundles.
 */
#include "QuillmereCore/Store/Store.hpp"

#include <algorithm>
#include <map>

#include "QuillmereCore/Speakers/SpeakerMatcher.hpp"
#include "QuillmereCore/Speakers/VoiceBundler.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"
#include "QuillmereCore/Text/Formatters.hpp"

namespace quillmere {

// `limit` caps the voices read, before any grouping, while `maxBundles` caps the groups returned.
std::vector<VoiceBundle> Store::unnamedVoiceBundles(std::int64_t limit, std::int64_t maxBundles) {
    // Newest conversations first, so that `limit` keeps the voices the user most likely still
    // remembers.
    const auto rows = db.query(
        "SELECT cs.id, cs.conversation_id, cs.embedding, cs.speech_seconds, cs.samples, c.title, "
        "c.started_at,\n"
        "    (SELECT r.audio_path IS NOT NULL FROM conversation_recordings cr JOIN recordings r ON "
        "r.id = cr.recording_id\n"
        "     WHERE cr.conversation_id = c.id ORDER BY cr.offset LIMIT 1) AS audio_available\n"
        "FROM conversation_speakers cs JOIN conversations c ON c.id = cs.conversation_id\n"
        "WHERE cs.person_id IS NULL AND cs.hidden = 0 AND cs.embedding IS NOT NULL AND "
        "cs.speech_seconds >= ?\n"
        "ORDER BY c.started_at DESC LIMIT ?",
        SpeakerRules::minEnrollSeconds, limit);

    std::map<std::int64_t, VoiceBundle::Member> members;
    std::vector<VoiceBundler::Voice> voices;
    for (const Row& row : rows) {
        const auto id = row.int_("id");
        const auto conversationID = row.int_("conversation_id");
        auto print = VoicePrint::decode(row.blob("embedding"));
        if (!id || !conversationID || !print)
            continue;

        VoiceBundle::Member member;
        member.id = *id;
        member.conversationID = *conversationID;
        member.startedAt = row.date("started_at").value_or(Date::distantPast());
        const auto title = row.string("title");
        // Needs startedAt set above, as a missing or empty title is replaced by the formatted
        // start time.
        member.conversationTitle =
            title && !title->empty() ? *title : Formatters::dateTime(member.startedAt);
        member.speechSeconds = row.double_("speech_seconds").value_or(0);
        member.samples = ConversationSpeaker::ranges(row.string("samples"));
        // A conversation without recordings yields NULL in the subquery, which reads as no audio.
        member.audioAvailable = row.int_("audio_available").value_or(0) != 0;

        // This must precede the next line, which moves `member` and with it the speech seconds
        // read here.
        voices.push_back({*id, std::move(*print), member.speechSeconds});
        members[*id] = std::move(member);
    }

    const auto groups = VoiceBundler::bundle(voices, SpeakerRules::bundleThreshold);
    // A negative count asks for nothing rather than for everything.
    const auto kept = static_cast<std::size_t>(
        std::clamp<std::int64_t>(maxBundles, 0, static_cast<std::int64_t>(groups.size())));
    std::vector<VoiceBundle> bundles;
    // With 7 groups, a maximum of 3 keeps 3, 10 keeps 7 and -1 keeps none.
    bundles.reserve(kept);
    for (std::size_t g = 0; g < kept; ++g) {
        VoiceBundle bundle;
        for (std::int64_t id : groups[g])
            if (auto it = members.find(id); it != members.end())
                bundle.members.push_back(it->second);
        bundles.push_back(std::move(bundle));
    }
    return bundles;
}

void Store::hideVoices(const std::vector<std::int64_t>& voiceIDs, bool hidden) {
    if (voiceIDs.empty())
        return;
    // Values are bound in the order of the question marks: the flag first, then the ids. Three ids
    // make four values.
    Arguments args{Argument(hidden)};
    const Arguments ids = Arguments(voiceIDs.begin(), voiceIDs.end());
    args.insert(args.end(), ids.begin(), ids.end());
    db.execute("UPDATE conversation_speakers SET hidden = ? WHERE id IN (" +
                   Database::placeholders(voiceIDs.size()) + ")",
               args);
}

std::int64_t Store::unhideAllVoices() {
    // The condition spares visible voices a needless write.
    return db.execute("UPDATE conversation_speakers SET hidden = 0 WHERE hidden = 1");
}

std::int64_t Store::hiddenVoiceCount() {
    const auto rows = db.query("SELECT COUNT(*) AS n FROM conversation_speakers WHERE hidden = 1");
    return rows.empty() ? 0 : rows.front().int_("n").value_or(0);
}

}  // namespace quillmere
