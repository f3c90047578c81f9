#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/Records/TimeRange.hpp"
#include "QuillmereCore/SQL/RawValue.hpp"
#include "QuillmereCore/SQL/Row.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// One speaker that diarization told apart in a recording, as the pipeline hands it to the store.
struct DiarizedSpeaker {
    /// The engine's label, unique within one diarization result.
    std::string label;
    /// The engine's voice print for this speaker, when it gave one.
    std::optional<std::vector<float>> embedding;
    /// The stretches in which the speaker talks, in any order, possibly overlapping.
    std::vector<TimeRange> turns;

    /// The length of the union of the turns.
    double speechSeconds() const;
    /// Up to three listening excerpts from the longest turns, by start.
    std::vector<TimeRange> samples() const;

    bool operator==(const DiarizedSpeaker&) const = default;
};

/// A person the user has named.
struct Person {
    std::int64_t id = 0;
    std::string name;
    /// The mean of the voices the user attributed to this person.
    std::optional<std::vector<float>> embedding;
    /// How many voices went into the print.
    std::int64_t samples = 0;
    std::optional<Date> consentAt;
    std::optional<std::string> note;
    Date createdAt = Date::distantPast();
    Date updatedAt = Date::distantPast();
    /// Distinct conversations in which one of the person's voices speaks.
    std::int64_t conversationCount = 0;
    /// The person's print is of an older form than the library's newest voices and none of the
    /// voices the user named is of the current one: the person is suggested again only after
    /// one of their voices is named anew.
    bool printOutdated = false;

    /// Reads a row of the people queries; never fails (missing values take their defaults, an
    /// undecodable print reads as none).
    static Person fromRow(const Row& row);

    bool operator==(const Person&) const = default;
};

/// One speaker of one conversation.
struct ConversationSpeaker {
    /// Who attributed the voice to a person.
    enum class AssignedBy {
        auto_,  // "auto": matched by voice print
        user,   // "user": set or cleared by the user
    };

    std::int64_t id = 0;
    std::int64_t conversationID = 0;
    /// The diarization label, unique within the conversation.
    std::string label;
    /// 1-based number in order of first speech; the number in the anonymous name.
    std::int64_t ordinal = 0;
    std::optional<std::int64_t> personID;
    std::optional<std::string> personName;
    std::optional<AssignedBy> assignedBy;
    std::optional<double> similarity;
    /// This voice's print in this conversation, normalised.
    std::optional<std::vector<float>> embedding;
    double speechSeconds = 0;
    std::vector<TimeRange> turns;
    /// At most three listening excerpts.
    std::vector<TimeRange> samples;
    /// The user chose not to name this voice.
    bool hidden = false;

    /// Reads a row of `conversation_speakers`, with the person's name in "person_name" when the
    /// query joins it; never fails.
    static ConversationSpeaker fromRow(const Row& row);

    /// The person's name when one is joined in (even an empty one), else the anonymous name.
    std::string displayName() const;
    /// "話者" followed by the ordinal in decimal digits.
    static std::string anonymousName(std::int64_t ordinal);

    /// The stored text of `turns` and `samples` (see `timeRanges::json`).
    static std::string json(const std::vector<TimeRange>& ranges);
    /// The ranges of a stored text (see `timeRanges::parse`).
    static std::vector<TimeRange> ranges(std::optional<std::string_view> text);

    bool operator==(const ConversationSpeaker&) const = default;
};

/// The raw text: "auto" or "user".
std::string_view toRaw(ConversationSpeaker::AssignedBy value);
template <>
std::optional<ConversationSpeaker::AssignedBy>
fromRaw<ConversationSpeaker::AssignedBy>(std::string_view raw);
template <>
std::span<const ConversationSpeaker::AssignedBy> allCases<ConversationSpeaker::AssignedBy>();

/// A group of similar voices that have no name yet, offered to the user for naming.
struct VoiceBundle {
    struct Member {
        /// The conversation speaker's id.
        std::int64_t id = 0;
        std::int64_t conversationID = 0;
        std::string conversationTitle;
        Date startedAt;
        double speechSeconds = 0;
        std::vector<TimeRange> samples;
        bool audioAvailable = false;
        bool operator==(const Member&) const = default;
    };

    /// One playable excerpt.
    struct Sample {
        std::int64_t conversationID = 0;
        TimeRange range;
        bool operator==(const Sample&) const = default;
    };

    std::vector<Member> members;

    /// The first member's id; 0 without members.
    std::int64_t id() const;
    /// The members' speech added up in member order.
    double totalSeconds() const;
    /// Distinct conversations among the members.
    std::int64_t conversationCount() const;
    /// The latest start among the members.
    std::optional<Date> lastAt() const;
    /// At most three excerpts spread over the playable members: first samples first.
    std::vector<Sample> samples() const;

    bool operator==(const VoiceBundle&) const = default;
};

}  // namespace quillmere

// Hashes agree with equality: equal records hash alike.
template <> struct std::hash<quillmere::TimeRange> {
    std::size_t operator()(const quillmere::TimeRange& range) const noexcept;
};
template <> struct std::hash<quillmere::DiarizedSpeaker> {
    std::size_t operator()(const quillmere::DiarizedSpeaker& speaker) const noexcept;
};
template <> struct std::hash<quillmere::Person> {
    std::size_t operator()(const quillmere::Person& person) const noexcept;
};
template <> struct std::hash<quillmere::ConversationSpeaker> {
    std::size_t operator()(const quillmere::ConversationSpeaker& speaker) const noexcept;
};
template <> struct std::hash<quillmere::VoiceBundle::Member> {
    std::size_t operator()(const quillmere::VoiceBundle::Member& member) const noexcept;
};
template <> struct std::hash<quillmere::VoiceBundle::Sample> {
    std::size_t operator()(const quillmere::VoiceBundle::Sample& sample) const noexcept;
};
template <> struct std::hash<quillmere::VoiceBundle> {
    std::size_t operator()(const quillmere::VoiceBundle& bundle) const noexcept;
};
