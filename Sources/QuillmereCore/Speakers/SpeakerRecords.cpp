/*
 * Turns database rows into speaker and person records, derives speech time, excerpts and group
 * figures from them, and hashes them for use as keys. Reading is lenient: an absent value becomes
 * a default or stays absent, so a row always yields a record. Voice prints pass through
 * `VoicePrint` and range texts through `timeRanges`, and the words for who assigned a voice
 * through `fromRaw`. The hashes at the end share one accumulator that is fed field by field, and
 * they nest: a group hashes its members, which hash their ranges.
 */
#include "QuillmereCore/Speakers/SpeakerRecords.hpp"

#include <algorithm>
#include <set>

#include "QuillmereCore/Speakers/VoicePrint.hpp"

namespace quillmere {

// Keeps one open stretch while walking the turns by start, and adds its length to the total only
// once a gap closes it. For 5–7, 0–2 and 1–3 the order becomes 0–2, 1–3, 5–7, and the result is 3
// + 2 = 5.
double DiarizedSpeaker::speechSeconds() const {
    if (turns.empty()) {
        return 0;
    }
    auto sorted = turns;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TimeRange& a, const TimeRange& b) { return a.lower < b.lower; });
    TimeRange current = sorted.front();
    double total = 0;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const TimeRange& turn = sorted[i];
        // Turns that only touch are joined as well, which leaves the sum the same.
        if (current.upper >= turn.lower) {
            current.upper = std::max(current.upper, turn.upper);
        } else {
            total += current.length();
            current = turn;
        }
    }
    // The last stretch has no gap after it to close it, so it is added here.
    return total + current.length();
}

// Sorts twice: by length to choose the turns, then by start to give the excerpts in listening
// order.
std::vector<TimeRange> DiarizedSpeaker::samples() const {
    auto longest = turns;
    std::stable_sort(longest.begin(), longest.end(), [](const TimeRange& a, const TimeRange& b) {
        return a.length() > b.length();
    });
    if (longest.size() > 3) {
        longest.resize(3);
    }
    std::vector<TimeRange> result;
    result.reserve(longest.size());
    for (const auto& turn : longest) {
        // Skip the turn's first 0.3 s and play at most 6 s, never past the turn's end.
        const double start = std::min(turn.lower + 0.3, turn.upper);
        // Counted from the shifted start: a turn of 10–20 gives 10.3–16.3, one of 10–12 gives
        // 10.3–12, and one of 10–10.2 shrinks to the empty range at 10.2.
        const double end = std::min(start + 6, turn.upper);
        result.push_back({start, end});
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const TimeRange& a, const TimeRange& b) { return a.lower < b.lower; });
    return result;
}

Person Person::fromRow(const Row& row) {
    Person person;
    person.id = row.int_("id").value_or(0);
    person.name = row.string("name").value_or("");
    person.embedding = VoicePrint::decode(row.blob("embedding"));
    person.samples = row.int_("samples").value_or(0);
    person.consentAt = row.date("consent_at");
    person.note = row.string("note");
    // The date default matches the one in the struct, so a person without a stored date sorts
    // before those with real ones.
    person.createdAt = row.date("created_at").value_or(Date::distantPast());
    person.updatedAt = row.date("updated_at").value_or(Date::distantPast());
    person.conversationCount = row.int_("conversation_count").value_or(0);
    // Stored as an integer: any value but 0 counts as true, an absent one as false.
    person.printOutdated = row.int_("print_outdated").value_or(0) != 0;
    return person;
}

ConversationSpeaker ConversationSpeaker::fromRow(const Row& row) {
    ConversationSpeaker speaker;
    speaker.id = row.int_("id").value_or(0);
    speaker.conversationID = row.int_("conversation_id").value_or(0);
    speaker.label = row.string("label").value_or("");
    speaker.ordinal = row.int_("ordinal").value_or(0);
    speaker.personID = row.int_("person_id");
    speaker.personName = row.string("person_name");
    // Absent and unknown text both leave `assignedBy` empty, so a reader of the record cannot tell
    // them apart.
    if (const auto raw = row.string("assigned_by")) {
        speaker.assignedBy = fromRaw<AssignedBy>(*raw);
    }
    speaker.similarity = row.double_("similarity");
    speaker.embedding = VoicePrint::decode(row.blob("embedding"));
    speaker.speechSeconds = row.double_("speech_seconds").value_or(0);
    speaker.turns = ranges(row.string("turns"));
    speaker.samples = ranges(row.string("samples"));
    speaker.hidden = row.bool_("hidden");
    return speaker;
}

std::string ConversationSpeaker::displayName() const {
    return personName ? *personName : anonymousName(ordinal);
}

std::string ConversationSpeaker::anonymousName(std::int64_t ordinal) {
    return "話者" + std::to_string(ordinal);
}

std::string ConversationSpeaker::json(const std::vector<TimeRange>& ranges) {
    return timeRanges::json(ranges);
}

std::vector<TimeRange> ConversationSpeaker::ranges(std::optional<std::string_view> text) {
    return timeRanges::parse(text);
}

std::string_view toRaw(ConversationSpeaker::AssignedBy value) {
    switch (value) {
    case ConversationSpeaker::AssignedBy::auto_:
        return "auto";
    case ConversationSpeaker::AssignedBy::user:
        return "user";
    }
    // Reached only by a value outside the enumerators. The switch has no default case, so
    // compilers can warn when a new enumerator is not handled.
    return "auto";
}

template <>
std::optional<ConversationSpeaker::AssignedBy>
fromRaw<ConversationSpeaker::AssignedBy>(std::string_view raw) {
    if (raw == "auto") {
        return ConversationSpeaker::AssignedBy::auto_;
    }
    if (raw == "user") {
        return ConversationSpeaker::AssignedBy::user;
    }
    return std::nullopt;
}

// A new enumerator has to be added here as well as in `toRaw` and `fromRaw`.
template <>
std::span<const ConversationSpeaker::AssignedBy> allCases<ConversationSpeaker::AssignedBy>() {
    // Static, because the returned span only points at the array and would dangle if it were local
    // to the call.
    static constexpr ConversationSpeaker::AssignedBy cases[] = {
        ConversationSpeaker::AssignedBy::auto_, ConversationSpeaker::AssignedBy::user};
    return cases;
}

// Depends on member order: putting another member first changes the group's id.
std::int64_t VoiceBundle::id() const { return members.empty() ? 0 : members.front().id; }

double VoiceBundle::totalSeconds() const {
    double total = 0;
    for (const auto& member : members) {
        total += member.speechSeconds;
    }
    return total;
}

std::int64_t VoiceBundle::conversationCount() const {
    std::set<std::int64_t> ids;
    for (const auto& member : members) {
        ids.insert(member.conversationID);
    }
    return static_cast<std::int64_t>(ids.size());
}

std::optional<Date> VoiceBundle::lastAt() const {
    std::optional<Date> latest;
    for (const auto& member : members) {
        // The first member is taken whatever its date; without members the result stays absent.
        if (!latest || member.startedAt > *latest) {
            latest = member.startedAt;
        }
    }
    return latest;
}

// Goes round the playable members rather than through one at a time: with samples a1, a2, a3 and
// b1 the result is a1, b1, a2. With more than three playable members, only the first three are
// heard.
std::vector<VoiceBundle::Sample> VoiceBundle::samples() const {
    std::vector<const Member*> playable;
    for (const auto& member : members) {
        if (member.audioAvailable && !member.samples.empty()) {
            playable.push_back(&member);
        }
    }
    std::vector<Sample> result;
    // Pass k takes every playable member's k-th sample, so the excerpts spread over the voices.
    for (std::size_t k = 0; result.size() < 3; ++k) {
        bool added = false;
        for (const Member* member : playable) {
            if (result.size() >= 3) {
                break;
            }
            if (member->samples.size() > k) {
                result.push_back({member->conversationID, member->samples[k]});
                added = true;
            }
        }
        // Ends the loop once `k` is past every member's samples, since the size test alone would
        // never stop it when fewer than three exist.
        if (!added) {
            break;
        }
    }
    return result;
}

}  // namespace quillmere

namespace {

using namespace quillmere;

// Folds fields into one hash value. Each `add` returns the accumulator, so calls can be chained on
// a temporary as long as `value` is read in the same expression. Standard hashes are only bound to
// repeat within one run of a program, so the results must not be stored.
struct Hasher {
    std::size_t value = 0;

    template <class T> Hasher& add(const T& part) {
        // Mixing in shifted copies of the earlier value makes the result depend on order, so 1–2
        // and 2–1 do not simply cancel out to the same hash. Unsigned arithmetic wraps, so
        // overflow is well defined.
        value ^= std::hash<T>{}(part) + 0x9e3779b97f4a7c15ULL + (value << 6) + (value >> 2);
        return *this;
    }
    Hasher& add(Date date) { return add(date.secondsSince1970); }
    template <class T> Hasher& add(const std::optional<T>& part) {
        // Hashing presence first keeps an absent value distinct from a present zero or empty one
        // in what is fed in.
        add(part.has_value());
        return part ? add(*part) : *this;
    }
    template <class T> Hasher& add(const std::vector<T>& parts) {
        // The size marks where a list ends; otherwise a range in `turns` with `samples` empty
        // would feed in the same parts as the reverse.
        add(parts.size());
        for (const auto& part : parts) {
            add(part);
        }
        return *this;
    }
};

}  // namespace

std::size_t std::hash<TimeRange>::operator()(const TimeRange& range) const noexcept {
    return Hasher().add(range.lower).add(range.upper).value;
}

std::size_t std::hash<DiarizedSpeaker>::operator()(const DiarizedSpeaker& speaker) const noexcept {
    return Hasher().add(speaker.label).add(speaker.embedding).add(speaker.turns).value;
}

// `printOutdated` is not fed in: persons differing only there share a hash, and equality, which
// compares it, tells them apart.
std::size_t std::hash<Person>::operator()(const Person& person) const noexcept {
    return Hasher()
        .add(person.id)
        .add(person.name)
        .add(person.embedding)
        .add(person.samples)
        .add(person.consentAt)
        .add(person.note)
        .add(person.createdAt)
        .add(person.updatedAt)
        .add(person.conversationCount)
        .value;
}

std::size_t
std::hash<ConversationSpeaker>::operator()(const ConversationSpeaker& speaker) const noexcept {
    return Hasher()
        .add(speaker.id)
        .add(speaker.conversationID)
        .add(speaker.label)
        .add(speaker.ordinal)
        .add(speaker.personID)
        .add(speaker.personName)
        .add(speaker.assignedBy)
        .add(speaker.similarity)
        .add(speaker.embedding)
        .add(speaker.speechSeconds)
        .add(speaker.turns)
        .add(speaker.samples)
        .add(speaker.hidden)
        .value;
}

std::size_t
std::hash<VoiceBundle::Member>::operator()(const VoiceBundle::Member& member) const noexcept {
    return Hasher()
        .add(member.id)
        .add(member.conversationID)
        .add(member.conversationTitle)
        .add(member.startedAt)
        .add(member.speechSeconds)
        .add(member.samples)
        .add(member.audioAvailable)
        .value;
}

std::size_t
std::hash<VoiceBundle::Sample>::operator()(const VoiceBundle::Sample& sample) const noexcept {
    return Hasher().add(sample.conversationID).add(sample.range).value;
}

// Members are hashed in order, in line with equality, which also treats a reordered group as
// different.
std::size_t std::hash<VoiceBundle>::operator()(const VoiceBundle& bundle) const noexcept {
    return Hasher().add(bundle.members).value;
}
