/*
 * Checks the arithmetic on voice prints (scaling to unit length, cosine, mean, byte form) and then
 * the matcher that uses it to pick a person for a voice. The matcher tests compare floats exactly,
 * so a helper searches for prints whose cosine comes out as the wanted value to the last bit. A
 * match needs enough seconds of speech, a score at the threshold and a clear lead over the
 * runner-up.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "QuillmereCore/Speakers/SpeakerMatcher.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"
#include "Support/Checked.hpp"

using namespace quillmere;

namespace {

using Print = std::vector<float>;

/// A two-element print whose cosine with (1, 0) is exactly `similarity` as the matcher computes
/// it: its squared length must round to exactly 1 in single precision.
Print printWithSimilarity(float similarity) {
    // The starting value puts the point on the unit circle, for example 0.8 for a similarity of
    // 0.6. Rounding can leave the cosine a bit off, hence the search around it.
    float y = std::sqrt(1.0f - similarity * similarity);
    for (int step = 0; step < 64; ++step) {
        // Each round tries y and its two float neighbours, and y then moves up one step, so the
        // search covers one value below the start and 64 above it.
        for (float candidate : {y, std::nextafter(y, 2.0f), std::nextafter(y, -2.0f)}) {
            if (VoicePrint::cosine({1, 0}, {similarity, candidate}) == similarity) {
                return {similarity, candidate};
            }
        }
        y = std::nextafter(y, 2.0f);
    }
    // This marks the running test as failed without leaving the function, so a value still has to
    // be returned.
    ADD_FAILURE() << "no print found for a similarity";
    return {similarity, 0};
}

const Print voice{1, 0};

}  // namespace

TEST(VoicePrintTests, NormalizeScalesToUnitLengthOrLeavesThePrint) {
    EXPECT_EQ(VoicePrint::normalize({}), Print{});
    EXPECT_EQ(VoicePrint::normalize({0, 0, 0}), (Print{0, 0, 0}));
    EXPECT_EQ(VoicePrint::normalize({3, 4}), (Print{0.6f, 0.8f}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN element makes the length NaN as well, and the print is then handed back unscaled: the
    // second element stays 1. NaN never equals itself, so the elements are checked one by one
    // instead of comparing whole prints.
    const auto withNaN = VoicePrint::normalize({nan, 1});
    ASSERT_EQ(withNaN.size(), 2u);
    EXPECT_TRUE(std::isnan(withNaN[0]));
    EXPECT_EQ(withNaN[1], 1.0f);
    // Squares that overflow give an infinite length: the print stays as it was.
    EXPECT_EQ(VoicePrint::normalize({3e38f, 3e38f}), (Print{3e38f, 3e38f}));
}

TEST(VoicePrintTests, CosineComparesOnlyPrintsOfOneLength) {
    EXPECT_EQ(VoicePrint::cosine({1, 0}, {1, 0, 0}), 0.0f);
    EXPECT_EQ(VoicePrint::cosine({}, {}), 0.0f);
    EXPECT_EQ(VoicePrint::cosine({0, 0}, {1, 2}), 0.0f);
    EXPECT_EQ(VoicePrint::cosine({1, 2}, {0, 0}), 0.0f);
    EXPECT_NEAR(VoicePrint::cosine({0.3f, -1.7f, 2.2f}, {0.3f, -1.7f, 2.2f}), 1.0f, 1e-6f);
    EXPECT_NEAR(VoicePrint::cosine({0.3f, -1.7f, 2.2f}, {-0.3f, 1.7f, -2.2f}), -1.0f, 1e-6f);
    EXPECT_EQ(VoicePrint::cosine({1, 0}, {0, 5}), 0.0f);
}

TEST(VoicePrintTests, MeanWeighsEachPrintOnceAndSkipsOtherLengths) {
    EXPECT_EQ(VoicePrint::mean({}), std::nullopt);
    // An empty print in first place gives no mean at all, even though a usable print follows it.
    EXPECT_EQ(VoicePrint::mean({{}, {1, 0}}), std::nullopt);

    const auto diagonal = VoicePrint::mean({{1, 0}, {0, 1}});
    ASSERT_TRUE(diagonal);
    ASSERT_EQ(diagonal->size(), 2u);
    EXPECT_NEAR(quillmere::testing::item((*diagonal), 0), 0.7071f, 1e-4f);
    EXPECT_NEAR(quillmere::testing::item((*diagonal), 1), 0.7071f, 1e-4f);

    EXPECT_EQ(VoicePrint::mean({{2, 0}, {1, 0}}), (Print{1, 0}));
    // The first print sets the length here, and the three-element one is skipped rather than
    // padded or cut.
    EXPECT_EQ(VoicePrint::mean({{1, 0}, {1, 0, 0}}), (Print{1, 0}));
    // Opposite prints cancel to zeros, which cannot be scaled to unit length. The result is a
    // print of zeros and not nullopt.
    EXPECT_EQ(VoicePrint::mean({{1, 0}, {-1, 0}}), (Print{0, 0}));
}

TEST(VoicePrintTests, StoredFormIsLittleEndianSinglePrecision) {
    // 1.0f has the bit pattern 0x3F800000, so the lowest byte comes first and 0x3F last.
    EXPECT_EQ(VoicePrint::encode({1.0f}), (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(VoicePrint::encode({}), std::vector<std::uint8_t>{});
    EXPECT_EQ(VoicePrint::decode(std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}), Print{1.0f});

    using Bytes = std::optional<std::vector<std::uint8_t>>;
    // No bytes, zero bytes and six bytes (not a multiple of four) all decode to nullopt. An empty
    // print therefore does not survive a round trip: it encodes to zero bytes, which decode to
    // nothing.
    for (const Bytes& bytes :
         {Bytes{}, Bytes{std::vector<std::uint8_t>{}}, Bytes{std::vector<std::uint8_t>(6, 0x11)}}) {
        EXPECT_EQ(VoicePrint::decode(bytes), std::nullopt);
    }
}

TEST(VoicePrintTests, DecodingAnEncodingGivesThePrintBackBitForBit) {
    const Print print{0.1f,
                      -0.0f,
                      std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::denorm_min(),
                      -123456.789f};
    const auto back = VoicePrint::decode(VoicePrint::encode(print));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), print.size());
    for (std::size_t i = 0; i < print.size(); ++i) {
        // Bits are compared because == would reject the NaN element and would take 0.0 for -0.0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[i]), std::bit_cast<std::uint32_t>(print[i]))
            << "element " << i;
    }
}

TEST(SpeakerMatcherTests, RulesAreSinglePrecisionConstants) {
    // 0.7f widened to double is 0.699999988079071. Declaring the constant as a double 0.7 would
    // fail here and would shift the borderline cases tested below.
    EXPECT_EQ(static_cast<double>(SpeakerRules::matchThreshold), 0.699999988079071);
    EXPECT_EQ(static_cast<double>(SpeakerRules::margin), 0.07999999821186066);
    EXPECT_EQ(static_cast<double>(SpeakerRules::bundleThreshold), 0.699999988079071);
    EXPECT_EQ(SpeakerRules::minIdentifySeconds, 30.0);
    EXPECT_EQ(SpeakerRules::minEnrollSeconds, 20.0);
}

TEST(SpeakerMatcherTests, VoicesWithTooLittleSpeechAreNeverIdentified) {
    const std::vector<SpeakerMatcher::Candidate> people{{7, voice}};
    EXPECT_EQ(SpeakerMatcher::identify(voice, 29.9, people), std::nullopt);
    // NaN is neither below nor above 30, so a plain "less than the minimum" check would let it
    // through; the matcher has to turn it away.
    EXPECT_EQ(SpeakerMatcher::identify(voice, std::nan(""), people), std::nullopt);
    EXPECT_EQ(SpeakerMatcher::identify(voice, 30, people), (SpeakerMatcher::Match{7, 1.0f}));
    EXPECT_EQ(SpeakerMatcher::identify(voice, 30, {}), std::nullopt);
}

TEST(SpeakerMatcherTests, MatchesOnlyAClearWinnerBySinglePrecisionMargins) {
    struct Case {
        const char* name;
        std::vector<float> similarities;  // one candidate per entry, ids 1, 2, …
        std::optional<std::int64_t> matched;
    };
    // The lead is measured against the second-best score, wherever it stands in the list. In the
    // last row that is 0.94f, so 0.95f leads by only about 0.01 and nobody is matched, although
    // the 0.80f entry alone would have left a lead of 0.15.
    const Case cases[] = {
        {"one candidate at the threshold", {0.7f}, 1},
        {"one candidate below the threshold", {0.69f}, std::nullopt},
        {"clear winner", {0.90f, 0.80f}, 1},
        {"winner listed second", {0.80f, 0.90f}, 2},
        // 0.86f − 0.78f = 0.0800000429… ≥ 0.08f
        {"margin just reached", {0.86f, 0.78f}, 1},
        // 0.90f − 0.82f = 0.0799999833… < 0.08f
        {"margin just missed", {0.90f, 0.82f}, std::nullopt},
        {"two equal best", {0.95f, 0.95f}, std::nullopt},
        {"best below threshold with no rival", {0.5f, 0.1f}, std::nullopt},
        {"third candidate does not matter", {0.95f, 0.80f, 0.94f}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SpeakerMatcher::Candidate> people;
        for (std::size_t i = 0; i < c.similarities.size(); ++i) {
            people.push_back(
                {static_cast<std::int64_t>(i + 1), printWithSimilarity(c.similarities[i])});
        }
        const auto match = SpeakerMatcher::identify(voice, 60, people);
        if (c.matched) {
            ASSERT_TRUE(match);
            EXPECT_EQ(match->personID, *c.matched);
            // Ids start at 1 and the list at 0, so id 2 reads entry 1. The equality is exact
            // because the helper built the print for this very value.
            EXPECT_EQ(match->similarity, c.similarities[*c.matched - 1]);
        } else {
            EXPECT_EQ(match, std::nullopt);
        }
    }
}

TEST(SpeakerMatcherTests, APrintOfAnotherLengthScoresZero) {
    // Listed first, it is never the match; it ranks below the real candidate as a rival at 0.
    const std::vector<SpeakerMatcher::Candidate> people{{2, {1, 0, 0}},
                                                        {1, printWithSimilarity(0.75f)}};
    EXPECT_EQ(SpeakerMatcher::identify(voice, 60, people), (SpeakerMatcher::Match{1, 0.75f}));
    // Alone in the list it has no rival, but its score of 0 stays below the threshold.
    EXPECT_EQ(SpeakerMatcher::identify(voice, 60, {{2, {1, 0, 0}}}), std::nullopt);
}
