/*
 * Covers speaker records from two sides: the values computed from turns and samples, and the
 * reading of stored rows into records. Row reading is lenient: a missing, null or malformed column
 * becomes a default or an absent value, so one bad field does not cost the whole record. Voice
 * prints go through VoicePrint::encode into a blob and must come back as the same floats. Equality
 * and hashing are checked together, because the records are also used as keys in unordered sets.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "QuillmereCore/Speakers/SpeakerRecords.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"

using namespace quillmere;

namespace {

// Label and absent voice print are fixed, since the tests using this helper look only at what is
// derived from the turns.
DiarizedSpeaker speakerWithTurns(std::vector<TimeRange> turns) {
    return DiarizedSpeaker{"S1", std::nullopt, std::move(turns)};
}

}  // namespace

// The sum is taken over merged turns, not over each one. {0,10}, {2,3} and {4,12} add up to 19 s
// on their own but cover only 0 to 12.
TEST(SpeakerRecordsTests, SpeechSecondsIsTheLengthOfTheUnionOfTurns) {
    struct Case {
        const char* name;
        std::vector<TimeRange> turns;
        double seconds;
    };
    const Case cases[] = {
        {"no turns", {}, 0},
        {"overlapping and apart", {{0, 2}, {1, 3}, {5, 6}}, 4},
        {"touching", {{0, 1}, {1, 2}}, 2},
        {"out of order", {{3, 4}, {0, 1}}, 2},
        {"one inside another", {{0, 10}, {2, 3}, {4, 12}}, 12},
        {"zero length", {{5, 5}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(speakerWithTurns(c.turns).speechSeconds(), c.seconds);
    }
}

// Selection goes by length and output by time. Of the turns lasting 1, 4, 10 and 2 s the first is
// left out; the others lose their first 0.3 s, and the 10 s turn is also cut to 6 s, ending at
// 26.3.
TEST(SpeakerRecordsTests, SamplesSkipTheStartOfTheLongestTurnsAndLastAtMostSixSeconds) {
    struct Case {
        const char* name;
        std::vector<TimeRange> turns;
        std::vector<TimeRange> samples;
    };
    // {10,10.2} ends before the skip does, so the sample collapses to the point 10.2 and is still
    // returned. With four equal turns the last one given is dropped, although it starts earliest.
    const Case cases[] = {
        {"one long turn", {{10, 20}}, {{10.3, 16.3}}},
        {"shorter than the skip", {{10, 10.2}}, {{10.2, 10.2}}},
        {"three longest by start",
         {{0, 1}, {5, 9}, {20, 30}, {40, 42}},
         {{5.3, 9}, {20.3, 26.3}, {40.3, 42}}},
        {"equal lengths keep their order",
         {{30, 31}, {10, 11}, {20, 21}, {0, 1}},
         {{10.3, 11}, {20.3, 21}, {30.3, 31}}},
        {"no turns", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = speakerWithTurns(c.turns).samples();
        ASSERT_EQ(samples.size(), c.samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Adding 0.3 to a start can round, so the bounds are compared with a small tolerance
            // instead of exactly.
            EXPECT_DOUBLE_EQ(samples[i].lower, c.samples[i].lower);
            EXPECT_DOUBLE_EQ(samples[i].upper, c.samples[i].upper);
        }
    }
}

TEST(SpeakerRecordsTests, DisplayNameIsThePersonsOrTheNumberedName) {
    ConversationSpeaker speaker;
    speaker.ordinal = 2;
    EXPECT_EQ(speaker.displayName(), "話者2");
    speaker.personName = "Ann";
    EXPECT_EQ(speaker.displayName(), "Ann");
    // The fallback tests for an absent name, not an empty one, so "" is shown as it is.
    speaker.personName = "";
    EXPECT_EQ(speaker.displayName(), "");
    EXPECT_EQ(ConversationSpeaker::anonymousName(12), "話者12");
}

TEST(SpeakerRecordsTests, AssignedByRawValuesAreExact) {
    EXPECT_EQ(toRaw(ConversationSpeaker::AssignedBy::auto_), "auto");
    EXPECT_EQ(toRaw(ConversationSpeaker::AssignedBy::user), "user");
    EXPECT_EQ(fromRaw<ConversationSpeaker::AssignedBy>("auto"),
              ConversationSpeaker::AssignedBy::auto_);
    EXPECT_EQ(fromRaw<ConversationSpeaker::AssignedBy>("user"),
              ConversationSpeaker::AssignedBy::user);
    // The stored text must match exactly: a different case or an unknown word reads as no value.
    EXPECT_EQ(fromRaw<ConversationSpeaker::AssignedBy>("User"), std::nullopt);
    EXPECT_EQ(fromRaw<ConversationSpeaker::AssignedBy>("manual"), std::nullopt);
}

TEST(SpeakerRecordsTests, RangesTextGoesThroughTheSharedForm) {
    // Writing rounds to two decimals, so the text does not keep full precision: 1.234 becomes 1.23
    // and 5.678 becomes 5.68.
    EXPECT_EQ(ConversationSpeaker::json({{1.234, 5.678}}), "[[1.23,5.68]]");
    // Bad entries are dropped one by one: [3] is incomplete and [5,4] is reversed, but [6,7.5]
    // after them is still read. Absent text gives an empty list.
    EXPECT_EQ(ConversationSpeaker::ranges("[[1,2],[3],[5,4],[6,7.5]]"),
              (std::vector<TimeRange>{{1, 2}, {6, 7.5}}));
    EXPECT_EQ(ConversationSpeaker::ranges(std::nullopt), std::vector<TimeRange>{});
}

namespace {

// Builds one bundle member; callers set the fields their test depends on and leave speech time and
// date at the defaults otherwise.
VoiceBundle::Member member(std::int64_t id, std::int64_t conversationID, bool audio,
                           std::vector<TimeRange> samples, double seconds = 30,
                           Date startedAt = Date(0)) {
    VoiceBundle::Member m;
    m.id = id;
    m.conversationID = conversationID;
    m.conversationTitle = "会話";
    m.startedAt = startedAt;
    m.speechSeconds = seconds;
    m.samples = std::move(samples);
    m.audioAvailable = audio;
    return m;
}

}  // namespace

TEST(SpeakerRecordsTests, BundleSamplesSpreadOverPlayableMembers) {
    const TimeRange a0{0, 1}, a1{2, 3}, b0{4, 5}, c0{10, 11}, c1{12, 13}, c2{14, 15};
    using Sample = VoiceBundle::Sample;

    VoiceBundle spread{{member(1, 100, true, {a0, a1}), member(2, 200, false, {b0}),
                        member(3, 300, true, {c0, c1, c2})}};
    // Each round takes the next sample from every playable member until three are chosen. Round
    // one gives a0 and c0, round two gives a1 and reaches the limit, so c1 and c2 stay out.
    EXPECT_EQ(spread.samples(), (std::vector<Sample>{{100, a0}, {300, c0}, {100, a1}}));

    // One member has samples but no audio, the other has audio but no samples; a member needs both
    // to contribute.
    VoiceBundle silent{{member(1, 100, false, {a0}), member(2, 200, true, {})}};
    EXPECT_EQ(silent.samples(), std::vector<Sample>{});

    // The limit applies to the bundle, not to a member, so a single member supplies its first
    // three samples.
    VoiceBundle one{{member(1, 100, true, {a0, a1, b0, c0, c1})}};
    EXPECT_EQ(one.samples(), (std::vector<Sample>{{100, a0}, {100, a1}, {100, b0}}));
}

TEST(SpeakerRecordsTests, BundleSummaries) {
    const VoiceBundle empty;
    // An empty bundle answers with zeros and no date, so these calls need no check for members
    // first.
    EXPECT_EQ(empty.id(), 0);
    EXPECT_EQ(empty.totalSeconds(), 0);
    EXPECT_EQ(empty.conversationCount(), 0);
    EXPECT_EQ(empty.lastAt(), std::nullopt);

    // Members are deliberately not in date order, so lastAt must find the maximum, 3000, instead
    // of taking the last entry. The count is of distinct conversations, 100 and 200, and the total
    // of 75.5 s includes the member without audio.
    const VoiceBundle bundle{{member(5, 100, true, {}, 40, Date(2000)),
                              member(9, 200, true, {}, 25.5, Date(3000)),
                              member(7, 100, false, {}, 10, Date(1000))}};
    EXPECT_EQ(bundle.id(), 5);
    EXPECT_DOUBLE_EQ(bundle.totalSeconds(), 75.5);
    EXPECT_EQ(bundle.conversationCount(), 2);
    EXPECT_EQ(bundle.lastAt(), Date(3000));
}

TEST(SpeakerRecordsTests, ConversationSpeakerRowsNeverFailToRead) {
    // A complete row, with each column in its expected type, sets the baseline for the damaged row
    // below.
    const Row row(Row::Values{
        {"id", SQLValue::int_(4)},
        {"conversation_id", SQLValue::int_(9)},
        {"label", SQLValue::text("S1")},
        {"ordinal", SQLValue::int_(2)},
        {"person_id", SQLValue::int_(3)},
        {"person_name", SQLValue::text("Ann")},
        {"assigned_by", SQLValue::text("auto")},
        {"similarity", SQLValue::double_(0.8)},
        {"embedding", SQLValue::blob(VoicePrint::encode({0.6f, 0.8f}))},
        {"speech_seconds", SQLValue::double_(42.5)},
        {"turns", SQLValue::text("[[1,2],[3.5,9]]")},
        {"samples", SQLValue::text("[[1.3,2]]")},
        {"hidden", SQLValue::int_(0)},
    });
    const auto speaker = ConversationSpeaker::fromRow(row);
    EXPECT_EQ(speaker.id, 4);
    EXPECT_EQ(speaker.conversationID, 9);
    EXPECT_EQ(speaker.label, "S1");
    EXPECT_EQ(speaker.ordinal, 2);
    EXPECT_EQ(speaker.personID, 3);
    EXPECT_EQ(speaker.personName, "Ann");
    EXPECT_EQ(speaker.assignedBy, ConversationSpeaker::AssignedBy::auto_);
    EXPECT_EQ(speaker.similarity, 0.8);
    // Exact comparison works here because encoding and decoding must not change the floats.
    EXPECT_EQ(speaker.embedding, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(speaker.speechSeconds, 42.5);
    EXPECT_EQ(speaker.turns, (std::vector<TimeRange>{{1, 2}, {3.5, 9}}));
    EXPECT_EQ(speaker.samples, (std::vector<TimeRange>{{1.3, 2}}));
    EXPECT_FALSE(speaker.hidden);
    EXPECT_EQ(speaker.displayName(), "Ann");

    // Every column here is wrong, null or unusual, apart from ordinal, and the columns left out
    // must fall back as well.
    const auto odd = ConversationSpeaker::fromRow(Row(Row::Values{
        {"assigned_by", SQLValue::text("robot")},
        {"hidden", SQLValue::int_(2)},
        {"embedding", SQLValue::text("0000")},
        {"turns", SQLValue::text("[[1,\"2\"]]")},
        {"person_id", SQLValue::null()},
        {"ordinal", SQLValue::int_(3)},
    }));
    EXPECT_EQ(odd.assignedBy, std::nullopt);
    // Any damage to the flag aside, 2 shows that a nonzero value other than 1 also means hidden.
    EXPECT_TRUE(odd.hidden);
    EXPECT_EQ(odd.embedding, std::nullopt);  // a print stored as text is no print
    // The upper bound is a JSON string, not a number, so the pair is dropped and no turns remain.
    EXPECT_EQ(odd.turns, std::vector<TimeRange>{});
    EXPECT_EQ(odd.personID, std::nullopt);
    EXPECT_EQ(odd.personName, std::nullopt);
    EXPECT_EQ(odd.label, "");
    // With no name in the row, the name shown is built from the ordinal, the one plain value it
    // carries.
    EXPECT_EQ(odd.displayName(), "話者3");

    // A row without columns must equal a default-built record, so the fallbacks in fromRow and the
    // member defaults have to be changed together.
    EXPECT_EQ(ConversationSpeaker::fromRow(Row()), ConversationSpeaker());
}

TEST(SpeakerRecordsTests, PersonRowsNeverFailToRead) {
    const auto person = Person::fromRow(Row(Row::Values{
        {"id", SQLValue::int_(5)},
        {"name", SQLValue::text("Ann")},
        {"embedding", SQLValue::blob(VoicePrint::encode({1, 0}))},
        {"samples", SQLValue::int_(3)},
        {"consent_at", SQLValue::double_(1000)},
        {"note", SQLValue::text("同僚")},
        {"created_at", SQLValue::double_(2000)},
        {"updated_at", SQLValue::double_(3000)},
        {"conversation_count", SQLValue::int_(7)},
    }));
    EXPECT_EQ(person.id, 5);
    EXPECT_EQ(person.name, "Ann");
    EXPECT_EQ(person.embedding, (std::vector<float>{1, 0}));
    EXPECT_EQ(person.samples, 3);
    EXPECT_EQ(person.consentAt, Date(1000));
    EXPECT_EQ(person.note, "同僚");
    EXPECT_EQ(person.createdAt, Date(2000));
    EXPECT_EQ(person.updatedAt, Date(3000));
    EXPECT_EQ(person.conversationCount, 7);

    // created_at is null and updated_at is missing; both read as the distant past, since these
    // dates are not optional. A missing consent_at stays absent, which keeps "no consent recorded"
    // apart from a very old date.
    const auto bare = Person::fromRow(Row(Row::Values{
        {"created_at", SQLValue::null()},
        {"embedding", SQLValue::blob({1, 2, 3})},
        {"name", SQLValue::int_(12)},
    }));
    EXPECT_EQ(bare.createdAt, Date::distantPast());
    EXPECT_EQ(bare.updatedAt, Date::distantPast());
    // Three bytes are too few for even one 32-bit float, so the blob gives no print.
    EXPECT_EQ(bare.embedding, std::nullopt);
    // A number stored in a text column is converted to its text instead of being lost.
    EXPECT_EQ(bare.name, "12");
    EXPECT_EQ(bare.consentAt, std::nullopt);
    EXPECT_EQ(bare.note, std::nullopt);
}

// 0.0f and -0.0f compare equal but have different bits. A hash over the raw bytes would put equal
// records in different buckets, and unordered containers would then miss them.
TEST(SpeakerRecordsTests, EqualRecordsHashAlike) {
    const DiarizedSpeaker a{"S1", std::vector<float>{0.0f, 1}, {{1, 2}}};
    const DiarizedSpeaker b{"S1", std::vector<float>{-0.0f, 1}, {{1, 2}}};
    ASSERT_EQ(a, b);
    EXPECT_EQ(std::hash<DiarizedSpeaker>{}(a), std::hash<DiarizedSpeaker>{}(b));

    ConversationSpeaker x;
    x.label = "S1";
    x.personName = "Ann";
    x.turns = {{0, 1}};
    ConversationSpeaker y = x;
    EXPECT_EQ(std::hash<ConversationSpeaker>{}(x), std::hash<ConversationSpeaker>{}(y));
    y.personName.reset();
    // Only inequality is checked after the name is cleared, as unequal records may still share a
    // hash.
    EXPECT_NE(x, y);

    // The first two bundles are equal and collapse into one entry; the third differs only in its
    // member's id, which is enough to keep it apart, so two remain.
    std::unordered_set<VoiceBundle> bundles{VoiceBundle{{member(1, 100, true, {{0, 1}})}},
                                            VoiceBundle{{member(1, 100, true, {{0, 1}})}},
                                            VoiceBundle{{member(2, 100, true, {{0, 1}})}}};
    EXPECT_EQ(bundles.size(), 2u);
    std::unordered_set<Person> people{Person{}, Person{}};
    EXPECT_EQ(people.size(), 1u);
}
