/*
 * Pins down how speaker records turn diarized turns into speech time, short samples and names, and
 * how a bundle of such speakers picks what to play. Turns flow into speechSeconds, which merges
 * them, and into samples, which trims the longest ones; a bundle then draws on the samples its
 * members already carry. The enum and range texts are checked in both directions, with malformed
 * input dropped instead of raising an error. The tests build their records in memory and share no
 * state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuillmereCore/SpeakerRecords.hpp"

using namespace quillmere;

namespace {

DiarizedSpeaker speakerWithTurns(std::vector<TimeRange> turns) {
    return DiarizedSpeaker{"S1", std::nullopt, std::move(turns)};
}

} // namespace

// Time covered by several turns counts once and the input need not be sorted: {0,2} and {1,3}
// cover 0 to 3, and {5,6} adds 1, which makes 4.
TEST(SpeakerRecordsTests, SpeechSecondsIsTheLengthOfTheUnionOfTurns) {
    struct Case {
        const char *name;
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(speakerWithTurns(c.turns).speechSeconds(), c.seconds);
    }
}

// The three longest turns are taken, each start is moved 0.3 s in, the length is cut to 6 s, and
// the results are listed by start time. For {10,20} that gives 10.3 to 16.3.
TEST(SpeakerRecordsTests, SamplesSkipTheStartOfTheLongestTurnsAndLastAtMostSixSeconds) {
    struct Case {
        const char *name;
        std::vector<TimeRange> turns;
        std::vector<TimeRange> samples;
    };
    // In a turn shorter than 0.3 s the start stops at the turn's end, leaving an empty sample
    // instead of a reversed one. Among equal lengths the earlier entries win: 30, 10 and 20 are
    // kept, 0 is dropped, and only then are they sorted by start.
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = speakerWithTurns(c.turns).samples();
        ASSERT_EQ(samples.size(), c.samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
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
    // An empty name still counts as a name; only an absent one falls back to the number.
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
    // Matching is case-sensitive, and unknown text gives no value instead of a default.
    EXPECT_EQ(fromRaw<ConversationSpeaker::AssignedBy>("User"), std::nullopt);
    EXPECT_EQ(fromRaw<ConversationSpeaker::AssignedBy>("manual"), std::nullopt);
}

TEST(SpeakerRecordsTests, RangesTextGoesThroughTheSharedForm) {
    EXPECT_EQ(ConversationSpeaker::json({{1.234, 5.678}}), "[[1.23,5.68]]");
    // [3] has no upper bound and [5,4] runs backwards, so both are dropped while their neighbours
    // survive.
    EXPECT_EQ(ConversationSpeaker::ranges("[[1,2],[3],[5,4],[6,7.5]]"),
              (std::vector<TimeRange>{{1, 2}, {6, 7.5}}));
    EXPECT_EQ(ConversationSpeaker::ranges(std::nullopt), std::vector<TimeRange>{});
}

namespace {

// The defaults for seconds and startedAt serve the sample tests, which do not depend on them.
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

} // namespace

TEST(SpeakerRecordsTests, BundleSamplesSpreadOverPlayableMembers) {
    const TimeRange a0{0, 1}, a1{2, 3}, b0{4, 5}, c0{10, 11}, c1{12, 13}, c2{14, 15};
    using Sample = VoiceBundle::Sample;

    VoiceBundle spread{{member(1, 100, true, {a0, a1}), member(2, 200, false, {b0}),
                        member(3, 300, true, {c0, c1, c2})}};
    // Samples are dealt in rounds, one per playable member, up to three: a0 and c0 in the first
    // round, a1 in the second. Conversation 200 is passed over because its audio is not available.
    EXPECT_EQ(spread.samples(), (std::vector<Sample>{{100, a0}, {300, c0}, {100, a1}}));

    VoiceBundle silent{{member(1, 100, false, {a0}), member(2, 200, true, {})}};
    EXPECT_EQ(silent.samples(), std::vector<Sample>{});

    // A lone playable member may fill all three places, in its own sample order.
    VoiceBundle one{{member(1, 100, true, {a0, a1, b0, c0, c1})}};
    EXPECT_EQ(one.samples(), (std::vector<Sample>{{100, a0}, {100, a1}, {100, b0}}));
}

TEST(SpeakerRecordsTests, BundleSummaries) {
    const VoiceBundle empty;
    EXPECT_EQ(empty.id(), 0);
    EXPECT_EQ(empty.totalSeconds(), 0);
    EXPECT_EQ(empty.conversationCount(), 0);
    EXPECT_EQ(empty.lastAt(), std::nullopt);

    // The id comes out as the first member's, 40 + 25.5 + 10 = 75.5 includes the member without
    // audio, two members share conversation 100 so it counts once, and the latest date sits in the
    // middle, not at the end.
    const VoiceBundle bundle{{member(5, 100, true, {}, 40, Date(2000)),
                              member(9, 200, true, {}, 25.5, Date(3000)),
                              member(7, 100, false, {}, 10, Date(1000))}};
    EXPECT_EQ(bundle.id(), 5);
    EXPECT_DOUBLE_EQ(bundle.totalSeconds(), 75.5);
    EXPECT_EQ(bundle.conversationCount(), 2);
    EXPECT_EQ(bundle.lastAt(), Date(3000));
}
