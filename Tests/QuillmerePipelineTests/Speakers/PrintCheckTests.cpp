#include "QuillmerePipeline/Speakers/PrintCheck.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quillmere::diarization {
namespace {

using Items = std::set<std::size_t>;

TEST(PrintCheckTests, TheTurnsPrintedArePiecesOfOneVoiceInARowThatHoldEnoughSpeech) {
    std::deque<Piece> pieces;
    auto add = [&](double from, double to, int group) {
        Piece p;
        p.range = {from, to};
        p.group = group;
        pieces.push_back(std::move(p));
    };
    // Voice 0 for 6 s in four pieces, voice 1 for 3 s, voice 0 for 4.5 s, a pause of 2 s, and
    // voice 0 again for 3 s; a piece of no voice does not end a turn.
    add(0, 1.5, 0), add(1.5, 3, 0), add(3, 4.5, 0), add(4.5, 6, 0);
    add(6, 7.5, 1), add(7.5, 9, 1);
    add(9, 10.5, 0), add(10.5, 12, 0), add(12, 12.2, -1), add(12.2, 13.7, 0);
    add(15.5, 17, 0), add(17, 18.5, 0);
    auto items = [](const std::vector<PrintedPart>& turns) {
        std::vector<std::pair<int, Items>> found;
        for (const auto& t : turns)
            found.emplace_back(t.group, Items(t.items.begin(), t.items.end()));
        return found;
    };
    using Found = std::vector<std::pair<int, Items>>;
    EXPECT_EQ(items(printedTurns(pieces, 3, 0.3)),
              (Found{{0, {0, 1, 2, 3}}, {1, {4, 5}}, {0, {6, 7, 9}}, {0, {10, 11}}}));
    EXPECT_EQ(items(printedTurns(pieces, 4.5, 0.3)), (Found{{0, {0, 1, 2, 3}}, {0, {6, 7, 9}}}));
    // Across the pause when it is shorter than the gap allowed.
    EXPECT_EQ(items(printedTurns(pieces, 4.5, 3)),
              (Found{{0, {0, 1, 2, 3}}, {0, {6, 7, 9, 10, 11}}}));
    EXPECT_TRUE(printedTurns({}, 1, 0.3).empty());
}

TEST(PrintCheckTests, OfEachVoiceAtMostSomeTurnsArePrintedSpreadOverTheRecording) {
    // Voice 0 speaks thirty turns of 6 s, voice 1 two; 1.5 s pauses between turns.
    std::deque<Piece> pieces;
    double at = 0;
    auto turn = [&](int group) {
        Piece p;
        p.range = {at, at + 6};
        p.group = group;
        pieces.push_back(std::move(p));
        at += 7.5;
    };
    for (int k = 0; k < 30; ++k)
        turn(0);
    turn(1), turn(1);
    std::vector<double> starts;
    const Printer counting = [&](const std::map<std::string, std::vector<TimeRange>>& turns) {
        for (const auto& [id, ranges] : turns)
            starts.push_back(ranges.at(0).lower);
        return std::map<std::string, std::vector<float>>{};
    };
    PrintChecking how;
    how.mostPerVoice = 10;
    EXPECT_FALSE(checkByPrints(pieces, counting, how));
    ASSERT_EQ(starts.size(), 12u);
    std::sort(starts.begin(), starts.end());
    // Every third of voice 0's turns, the last among them, then both of voice 1's.
    for (std::size_t k = 0; k < 10; ++k)
        EXPECT_DOUBLE_EQ(starts[k], (3 * k + 2) * 7.5) << k;
    EXPECT_DOUBLE_EQ(starts[10], 30 * 7.5);
    EXPECT_DOUBLE_EQ(starts[11], 31 * 7.5);
}

/// A unit print at `degrees` in the plane of the first two axes.
std::vector<float> printAt(double degrees) {
    const double r = degrees * std::acos(-1.0) / 180;
    return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0.0f};
}

TEST(PrintCheckTests, PartsOfAVoiceStayOneOnlyWhileTheirPrintsAgree) {
    // One voice of five parts and a second voice of one; each item's speech.
    const std::vector<int> groups{0, 0, 0, 0, 0, 0, 6};
    const std::vector<double> seconds{10, 10, 10, 20, 10, 10, 10};
    const std::vector<PrintedPart> parts{{0, {0}}, {0, {1, 2}}, {0, {3}},
                                         {0, {4}}, {0, {5}},    {6, {6}}};
    struct Case {
        const char* what;
        std::vector<std::vector<float>> prints;
        std::vector<int> expected;
    } cases[] = {
        {"all near one another stay one voice",
         {printAt(0), printAt(20), printAt(10), printAt(30), printAt(5), printAt(90)},
         {0, 0, 0, 0, 0, 0, 6}},
        {"two people: the one with more speech keeps the voice's number",
         {printAt(0), printAt(90), printAt(85), printAt(10), printAt(95), printAt(0)},
         {7, 0, 0, 0, 7, 0, 6}},
        {"a part without a print stays with the largest group",
         {printAt(0), printAt(90), {}, printAt(85), printAt(5), printAt(0)},
         {7, 0, 0, 0, 0, 7, 6}},
        {"three people become three voices",
         {printAt(0), printAt(120), printAt(240), printAt(5), printAt(125), printAt(0)},
         {7, 0, 0, 8, 7, 0, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(regroupByPrints(groups, parts, c.prints, seconds, 0.5, 0), c.expected);
    }
    // Prints 60° apart have a cosine of 0.5: one voice with a threshold just below, two just
    // above.
    const std::vector<std::vector<float>> sixty{printAt(0),  printAt(60), printAt(0),
                                                printAt(60), printAt(0),  printAt(0)};
    EXPECT_EQ(regroupByPrints(groups, parts, sixty, seconds, 0.499, 0),
              (std::vector<int>{0, 0, 0, 0, 0, 0, 6}));
    EXPECT_EQ(regroupByPrints(groups, parts, sixty, seconds, 0.501, 0),
              (std::vector<int>{0, 7, 7, 0, 7, 0, 6}));
}

TEST(PrintCheckTests, GroupsThatAgreeFarLessWithEachOtherThanWithinThemselvesAreTwoPeople) {
    // As above: one voice of five parts (the second of two items) and a second voice of one.
    const std::vector<int> groups{0, 0, 0, 0, 0, 0, 6};
    const std::vector<double> seconds{10, 10, 10, 20, 10, 10, 10};
    const std::vector<PrintedPart> parts{{0, {0}}, {0, {1, 2}}, {0, {3}},
                                         {0, {4}}, {0, {5}},    {6, {6}}};
    const std::vector<int> one{0, 0, 0, 0, 0, 0, 6}, two{7, 0, 0, 0, 7, 0, 6};
    // Two people 55° apart (a cosine of 0.57, above the fixed threshold) whose own parts lie
    // within 2°; one voice whose parts spread evenly over 60°; one person's single part 55°
    // from the others, which has no agreement of its own to compare.
    const std::vector<std::vector<float>> apart{printAt(0), printAt(55), printAt(57),
                                                printAt(2), printAt(56), printAt(0)},
        spread{printAt(0), printAt(15), printAt(30), printAt(45), printAt(60), printAt(0)},
        single{printAt(55), printAt(0), printAt(1), printAt(2), printAt(3), printAt(0)};
    struct Case {
        const char* what;
        const std::vector<std::vector<float>>& prints;
        double share;
        std::vector<int> expected;
    } cases[] = {
        {"two close groups far apart are two people", apart, 0.6, two},
        {"without the share they are one voice", apart, 0, one},
        {"a voice that spreads evenly stays one", spread, 0.6, one},
        {"a single part is judged by the cosine alone", single, 0.6, one},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(regroupByPrints(groups, parts, c.prints, seconds, 0.5, c.share), c.expected);
    }
}

}  // namespace
}  // namespace quillmere::diarization
