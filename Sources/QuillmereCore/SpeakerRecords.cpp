/*
 * Derives speech time, listening excerpts, display names and the figures of a voice group from
 * records already in memory. The speaker functions sort copies of the turns, so the record keeps
 * its own order. A group's figures are worked out from its members on each call and nothing is
 * cached, so a change to the members shows in the next call. Stored range text is left to
 * `timeRanges`, while `toRaw` and `fromRaw` must agree on the words for who assigned a voice.
 */
#include "QuillmereCore/SpeakerRecords.hpp"

#include <algorithm>
#include <set>

namespace quillmere {

// Sweeps the turns by start and merges them, so speech covered by two turns counts once: 0–4, 3–6
// and 8–9 become 0–6 and 8–9, giving 6 + 1 = 7.
double DiarizedSpeaker::speechSeconds() const {
    if (turns.empty()) {
        return 0;
    }
    auto sorted = turns;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TimeRange &a, const TimeRange &b) { return a.lower < b.lower; });
    TimeRange current = sorted.front();
    double total = 0;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const TimeRange &turn = sorted[i];
        if (current.upper >= turn.lower) {
            // A turn may lie wholly inside the current stretch: after 0–10, the turn 2–3 must not
            // pull the end back to 3.
            current.upper = std::max(current.upper, turn.upper);
        } else {
            total += current.length();
            current = turn;
        }
    }
    return total + current.length();
}

std::vector<TimeRange> DiarizedSpeaker::samples() const {
    auto longest = turns;
    // Stable, so among turns of equal length the ones listed first in `turns` take the three
    // places.
    std::stable_sort(longest.begin(), longest.end(), [](const TimeRange &a, const TimeRange &b) {
        return a.length() > b.length();
    });
    if (longest.size() > 3) {
        longest.resize(3);
    }
    std::vector<TimeRange> result;
    result.reserve(longest.size());
    for (const auto &turn : longest) {
        // Skip the turn's first 0.3 s and play at most 6 s, never past the turn's end.
        const double start = std::min(turn.lower + 0.3, turn.upper);
        const double end = std::min(start + 6, turn.upper);
        result.push_back({start, end});
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const TimeRange &a, const TimeRange &b) { return a.lower < b.lower; });
    return result;
}

std::string ConversationSpeaker::displayName() const {
    return personName ? *personName : anonymousName(ordinal);
}

std::string ConversationSpeaker::anonymousName(std::int64_t ordinal) {
    return "話者" + std::to_string(ordinal);
}

std::string ConversationSpeaker::json(const std::vector<TimeRange> &ranges) {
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
    // Unknown text stays apart from both values; the comparison is exact, so "User" is unknown
    // too.
    return std::nullopt;
}

std::int64_t VoiceBundle::id() const { return members.empty() ? 0 : members.front().id; }

double VoiceBundle::totalSeconds() const {
    double total = 0;
    for (const auto &member : members) {
        total += member.speechSeconds;
    }
    return total;
}

std::int64_t VoiceBundle::conversationCount() const {
    std::set<std::int64_t> ids;
    for (const auto &member : members) {
        // The set drops repeats: two voices from one conversation count once.
        ids.insert(member.conversationID);
    }
    return static_cast<std::int64_t>(ids.size());
}

std::optional<Date> VoiceBundle::lastAt() const {
    std::optional<Date> latest;
    for (const auto &member : members) {
        if (!latest || member.startedAt > *latest) {
            latest = member.startedAt;
        }
    }
    return latest;
}

std::vector<VoiceBundle::Sample> VoiceBundle::samples() const {
    std::vector<const Member *> playable;
    for (const auto &member : members) {
        if (member.audioAvailable && !member.samples.empty()) {
            // Points into `members`, which stays unchanged for the length of this call.
            playable.push_back(&member);
        }
    }
    std::vector<Sample> result;
    // Pass k takes every playable member's k-th sample, so the excerpts spread over the voices.
    for (std::size_t k = 0; result.size() < 3; ++k) {
        bool added = false;
        for (const Member *member : playable) {
            if (result.size() >= 3) {
                break;
            }
            if (member->samples.size() > k) {
                result.push_back({member->conversationID, member->samples[k]});
                added = true;
            }
        }
        // A pass that adds nothing means every member has run out; without this stop, fewer than
        // three samples in total would loop forever.
        if (!added) {
            break;
        }
    }
    return result;
}

} // namespace quillmere
