#include "QuillmerePipeline/Speakers/Resegmentation.hpp"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmerePipelineTests/Speakers/VoiceFrames.hpp"

namespace quillmere::diarization {
namespace {

using testing::VoiceFrames;

/// The groups of the pieces, in order.
std::vector<int> groupsOf(const std::deque<Piece>& pieces) {
    std::vector<int> groups;
    for (const auto& p : pieces)
        groups.push_back(p.group);
    return groups;
}

/// Two voices far apart, ten pieces of 1.5 s each: group 0 is voice A, group 1 voice B.
std::deque<Piece> twoVoices(VoiceFrames& a, VoiceFrames& b) {
    std::deque<Piece> pieces;
    for (int i = 0; i < 10; ++i) {
        pieces.push_back(a.piece(150, 0));
        pieces.push_back(b.piece(150, 1));
    }
    return pieces;
}

TEST(ResegmentationTests, AGroupOfLessThanShortestSpeakerSecondsJoinsItsNearestNeighbour) {
    struct Extra {
        double centre;  // of the extra group's voice: A is at 0, B at 3
        std::size_t frames;
        int group;
    };
    struct Case {
        const char* name;
        std::vector<Extra> extra;
        std::vector<int> expected;  // the extra pieces' groups afterwards
    };
    const Case cases[] = {
        {"0.6 s like B joins B", {{2.8, 60, 2}}, {1}},
        {"0.6 s like A joins A", {{0.2, 60, 2}}, {0}},
        {"0.99 s like A joins A", {{0.2, 99, 2}}, {0}},
        {"1 s of a third voice stays its own", {{8, 100, 2}}, {2}},
        {"1.5 s of a third voice stays its own", {{8, 150, 2}}, {2}},
        {"two short groups join each its own neighbour", {{2.9, 40, 2}, {0.1, 70, 3}}, {1, 0}},
        {"a short group of two pieces moves whole", {{0.1, 40, 2}, {0.1, 40, 2}}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceFrames a(0.0, 1), b(3.0, 2);
        auto pieces = twoVoices(a, b);
        unsigned seed = 10;
        for (const auto& e : c.extra) {
            VoiceFrames voice(e.centre, seed++);
            pieces.push_back(voice.piece(e.frames, e.group));
        }
        foldShortGroups(pieces, 1.0, 1.0);
        const auto groups = groupsOf(pieces);
        ASSERT_EQ(groups.size(), 20 + c.extra.size());
        EXPECT_EQ(std::vector<int>(groups.begin() + 20, groups.end()), c.expected);
        // The voices' own pieces stay where they were.
        for (std::size_t i = 0; i < 20; ++i)
            EXPECT_EQ(groups[i], static_cast<int>(i % 2)) << "piece " << i;
    }
}

TEST(ResegmentationTests, WhereTheClusteringSawFewOfThePiecesAGroupNeedsMoreSpeech) {
    // A long recording: the clustering saw only a selection of the pieces, and one odd window of
    // a voice it could not place is a group of its own that the re-assignment would grow.
    struct Case {
        const char* name;
        int unseen;          // pieces of the two voices the clustering did not see
        std::size_t frames;  // of the third group
        int expected;        // its group afterwards
    };
    const Case cases[] = {
        {"every piece seen: 1.5 s stays its own", 0, 150, 2},
        {"half seen: 1.5 s joins its nearest", 21, 150, 0},
        {"half seen: 2.5 s stays its own", 21, 250, 2},
        {"a quarter seen: 2.5 s joins its nearest", 63, 250, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceFrames a(0.0, 1), b(3.0, 2), third(1.0, 3);
        auto pieces = twoVoices(a, b);
        pieces.push_back(third.piece(c.frames, 2));
        for (int i = 0; i < c.unseen; ++i)
            pieces.push_back((i % 2 ? b : a).piece(150, -1));
        foldShortGroups(pieces, 1.0, 1.0);
        const auto groups = groupsOf(pieces);
        EXPECT_EQ(groups[20], c.expected);
        for (std::size_t i = 0; i < 20; ++i)
            EXPECT_EQ(groups[i], static_cast<int>(i % 2)) << "piece " << i;
        // The unseen pieces are left to the re-assignment.
        for (std::size_t i = 21; i < groups.size(); ++i)
            EXPECT_EQ(groups[i], -1) << "piece " << i;
    }
}

TEST(ResegmentationTests, ALoneShortGroupAndPiecesOfNoGroupStayAsTheyAre) {
    VoiceFrames a(0.0, 1);
    std::deque<Piece> alone{a.piece(50, 4)};
    foldShortGroups(alone, 1.0, 1.0);
    EXPECT_EQ(groupsOf(alone), std::vector<int>{4});

    // A piece of no group counts for none: the short group next to it is the only one.
    std::deque<Piece> unplaced{a.piece(50, 4), a.piece(300, -1)};
    foldShortGroups(unplaced, 1.0, 1.0);
    EXPECT_EQ(groupsOf(unplaced), (std::vector<int>{4, -1}));
}

TEST(ResegmentationTests, EveryPieceGoesToTheVoiceThatExplainsItsOwnFramesBest) {
    VoiceFrames a(0.0, 1), b(3.0, 2);
    auto pieces = twoVoices(a, b);
    // A piece of A that the clustering gave to B, and pieces it never saw.
    pieces.push_back(a.piece(150, 1));
    pieces.push_back(b.piece(120, -1));
    pieces.push_back(a.piece(80, -1));
    reassignPieces(pieces);
    const auto groups = groupsOf(pieces);
    ASSERT_EQ(groups.size(), 23u);
    EXPECT_EQ(std::vector<int>(groups.begin() + 20, groups.end()), (std::vector<int>{0, 1, 0}));
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ(groups[i], static_cast<int>(i % 2)) << "piece " << i;
}

TEST(ResegmentationTests, GroupMomentsPoolEachGroupsPiecesAndLeaveOutThoseOfNone) {
    VoiceFrames a(0.0, 1);
    const std::deque<Piece> pieces{a.piece(100, 3), a.piece(50, 3), a.piece(70, -1),
                                   a.piece(40, 0)};
    const auto byGroup = groupMoments(pieces);
    ASSERT_EQ(byGroup.size(), 2u);
    EXPECT_DOUBLE_EQ(byGroup.at(3).count, 150);
    EXPECT_DOUBLE_EQ(byGroup.at(0).count, 40);
}

}  // namespace
}  // namespace quillmere::diarization
