/*
 * Checks how transcript lines, given as start and end seconds, get speaker labels from diarized
 * turns. Each line first looks for the label with the largest summed overlap; lines that find none
 * then borrow from labelled neighbours. The result has one entry per line, empty only when no line
 * found a speaker.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/Speakers/SpeakerAssigner.hpp"

using namespace quillmere;

namespace {

using Labels = std::vector<std::optional<std::string>>;
using Turns = std::map<std::string, std::vector<TimeRange>>;

}  // namespace

TEST(SpeakerAssignerTests, LineGetsTheSpeakerWithTheLargestOverlap) {
    struct Case {
        const char* name;
        Turns turns;
        std::optional<std::string> label;
    };
    // In the first case A covers 4 s and B 7 s. In the third A's 2 + 3 = 5 s beat B's single turn
    // of 4.5 s. Ties compare labels as text, so "S10" comes before "S2".
    const Case cases[] = {
        {"larger overlap wins", {{"A", {{0, 4}}}, {"B", {{3, 10}}}}, "B"},
        {"tie goes to the label sorting first", {{"B", {{5, 10}}}, {"A", {{0, 5}}}}, "A"},
        {"overlaps add up over turns", {{"A", {{0, 2}, {6, 9}}}, {"B", {{2, 6.5}}}}, "A"},
        {"text order, not numeric", {{"S2", {{0, 5}}}, {"S10", {{5, 10}}}}, "S10"},
        {"by Unicode scalar values", {{"Z", {{0, 5}}}, {"é", {{5, 10}}}}, "Z"},
        {"a speaker without turns is no candidate", {{"A", {}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SpeakerAssigner::assign({{0, 10}}, c.turns), Labels{c.label});
    }
}

TEST(SpeakerAssignerTests, TouchingAndReversedLinesOverlapNothing) {
    const Turns turns{{"A", {{5, 10}}}, {"B", {{11, 20}}}};
    // 10…12 touches A only at 10 and overlaps B by 1; 5…3 is the point 5.
    EXPECT_EQ(SpeakerAssigner::assign({{10, 12}}, {{"A", {{5, 10}}}}), Labels{std::nullopt});
    // The point 5 overlaps nothing, so the second line inherits B from the line before it.
    EXPECT_EQ(SpeakerAssigner::assign({{10, 12}, {5, 3}}, turns), (Labels{"B", "B"}));
    // With no line before it, the first line takes the label of the next labelled one.
    EXPECT_EQ(SpeakerAssigner::assign({{5, 3}, {6, 7}}, turns), (Labels{"A", "A"}));
}

// Before wins over closer: 31…35 is 5 s from B's turn and 11 s from A's, yet it gets A. Only the
// leading gap looks forward.
TEST(SpeakerAssignerTests, GapsTakeTheNearestLabelBefore) {
    // Found per line: none, A, none, none, B, none.
    const Turns turns{{"A", {{10, 20}}}, {"B", {{40, 50}}}};
    const std::vector<std::pair<double, double>> lines{{0, 5},   {10, 20}, {25, 30},
                                                       {31, 35}, {40, 50}, {60, 70}};
    EXPECT_EQ(SpeakerAssigner::assign(lines, turns), (Labels{"A", "A", "A", "A", "B", "B"}));
}

TEST(SpeakerAssignerTests, NothingToAssign) {
    EXPECT_EQ(SpeakerAssigner::assign({}, {{"A", {{0, 1}}}}), Labels{});
    EXPECT_EQ(SpeakerAssigner::assign({{0, 1}, {1, 2}}, {}), (Labels{std::nullopt, std::nullopt}));
    EXPECT_EQ(SpeakerAssigner::assign({{0, 1}, {1, 2}}, {{"A", {{50, 60}}}}),
              (Labels{std::nullopt, std::nullopt}));
}
