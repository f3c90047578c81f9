/*
 * Feeds small hand-made voices (id, print, seconds of speech) to the grouping function and
 * compares the returned lists of ids, order included. Voices are visited longest first; each joins
 * the most similar group that reaches the threshold or opens a new one, and the groups come back
 * with the largest total of seconds first. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <cmath>

#include "QuillmereCore/Speakers/SpeakerMatcher.hpp"
#include "QuillmereCore/Speakers/VoiceBundler.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"

using namespace quillmere;

namespace {

using Bundles = std::vector<std::vector<std::int64_t>>;

}  // namespace

TEST(VoiceBundlerTests, LongVoicesShapeTheGroupsFirst) {
    const std::vector<VoiceBundler::Voice> voices{
        {1, {1, 0}, 100}, {2, {0.8f, 0.6f}, 90}, {3, {0, 1}, 200}};
    // Voice 3 (200 s) opens a group and voice 1, scoring 0 against it, opens another. Voice 2
    // scores 0.6 with voice 3, below 0.7, but 0.8 with voice 1, so it joins there. The totals are
    // 200 and 190 seconds, which puts {3} first.
    EXPECT_EQ(VoiceBundler::bundle(voices, SpeakerRules::bundleThreshold), (Bundles{{3}, {1, 2}}));
}

TEST(VoiceBundlerTests, EqualSecondsVisitTheSmallerIdFirst) {
    const std::vector<VoiceBundler::Voice> voices{{9, {1, 0}, 50}, {4, {1, 0.1f}, 50}};
    EXPECT_EQ(VoiceBundler::bundle(voices, 0.7f), (Bundles{{4, 9}}));
}

TEST(VoiceBundlerTests, ScoreOfExactlyTheThresholdJoins) {
    const std::vector<VoiceBundler::Voice> voices{{1, {1, 0}, 10}, {2, {0.6f, 0.8f}, 5}};
    const float score = VoicePrint::cosine(VoicePrint::normalize({0.6f, 0.8f}), {1, 0});
    EXPECT_EQ(VoiceBundler::bundle(voices, score), (Bundles{{1, 2}}));
    // Raising the threshold by a single float step splits the pair, which pins the comparison as
    // inclusive.
    EXPECT_EQ(VoiceBundler::bundle(voices, std::nextafter(score, 1.0f)), (Bundles{{1}, {2}}));
}

TEST(VoiceBundlerTests, AVoiceJoinsTheMostSimilarGroupThenTotalsOrderTheGroups) {
    const std::vector<VoiceBundler::Voice> voices{
        {1, {1, 0, 0}, 100},    // opens group A
        {2, {0, 1, 0}, 90},     // opens group B
        {3, {0.2f, 1, 0}, 80},  // closer to B
        {4, {0, 0, 1}, 300},    // opens group C, visited first
        {5, {1, 0.1f, 0}, 5},   // joins A
        {6, {0, 0, 0}, 70},     // all zeros: a group of its own
        {7, {1, 0}, 60},        // another length: a group of its own
    };
    // The group totals are 300, 170, 105, 70 and 60 seconds, in that order.
    EXPECT_EQ(VoiceBundler::bundle(voices, 0.7f), (Bundles{{4}, {2, 3}, {1, 5}, {6}, {7}}));
}

TEST(VoiceBundlerTests, GroupsWithEqualTotalsKeepTheirOpeningOrder) {
    const std::vector<VoiceBundler::Voice> voices{{3, {0, 1}, 10}, {2, {1, 0}, 10}};
    EXPECT_EQ(VoiceBundler::bundle(voices, 0.7f), (Bundles{{2}, {3}}));
    EXPECT_EQ(VoiceBundler::bundle({}, 0.7f), Bundles{});
}

TEST(VoiceBundlerTests, ANonPositiveThresholdStillNeverMixesLengths) {
    const std::vector<VoiceBundler::Voice> voices{{1, {1, 0, 0}, 10}, {2, {1, 0}, 5}};
    EXPECT_EQ(VoiceBundler::bundle(voices, 0.0f), (Bundles{{1}, {2}}));
}
