/*
 * Checks how ChunkSegmenter turns one source's recorded chunks into conversation spans and a list
 * of chunks to release. The first tests take its steps alone, cutting out ranges already used and
 * choosing where to split; table tests then run plan() at chosen times and compare the whole
 * result. In these tables times are offsets in seconds from a fixed date T, speech is relative to
 * its chunk, and a pass depends only on the chunks, consumed ranges, latest end and time given to
 * it. The last test compares plan() with a reference planner on random passes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../Reference/ReferenceSegmenter.hpp"
#include "QuillmereCore/Chunks/ChunkSegmenter.hpp"

using namespace quillmere;
using Span = ChunkSegmenter::Span;
using Plan = ChunkSegmenter::Plan;
using Piece = ChunkSegmenter::Piece;
using Ids = std::vector<std::int64_t>;
using quillmere::testing::referencePlan;

namespace {

const Date T(1'800'000'000.0);

Date at(double offset) { return T.adding(offset); }

// By default a silent, ready chunk of 120 s whose number equals its id. Speech counts from the
// chunk's own start: chunk(2, 120, {{100, 110}}) holds speech from T+220 to T+230.
Chunk chunk(std::int64_t id, double start, std::vector<TimeRange> speech = {},
            Chunk::Stage stage = Chunk::Stage::ready, double duration = 120,
            std::optional<std::int64_t> seq = std::nullopt) {
    Chunk c;
    c.id = id;
    c.source = "mic";
    c.startedAt = at(start);
    // Given apart from the id when a test needs to tell order by number from order by id, or gaps
    // in the numbers.
    c.seq = seq.value_or(id);
    c.duration = duration;
    c.stage = stage;
    c.speech = std::move(speech);
    return c;
}

DateRange range(double lower, double upper) { return {at(lower), at(upper)}; }

Span span(double start, double end, Ids ids) { return {at(start), at(end), std::move(ids)}; }

// Text for failure messages, with dates as offsets from T so they can be compared with the tables.
std::string describe(const Plan& p) {
    std::string s = "spans:";
    for (const auto& sp : p.spans) {
        s += " [" + std::to_string(sp.start.since(T)) + ", " + std::to_string(sp.end.since(T)) +
             " ids";
        for (auto id : sp.chunkIDs)
            s += " " + std::to_string(id);
        s += "]";
    }
    s += " release:";
    for (auto id : p.release)
        s += " " + std::to_string(id);
    return s;
}

struct PlanCase {
    const char* name;
    // In the order a test chooses, which need not be sorted.
    std::vector<Chunk> chunks;
    std::vector<DateRange> consumed;
    std::optional<Date> latestEnd;
    double now;  // offset from T
    Plan expected;
};

// Compares the whole plan, so a missing or extra release fails a case just as a wrong span does.
void expectPlans(const std::vector<PlanCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Plan plan = ChunkSegmenter::plan(c.chunks, c.consumed, c.latestEnd, at(c.now));
        EXPECT_EQ(plan, c.expected) << describe(plan);
    }
}

/// Chunks of 120 s from T on that hold speech over `speech` (offsets from T), one per 120 s up
/// to `end`.
std::vector<Chunk> continuousChunks(double end,
                                    const std::vector<std::pair<double, double>>& speech) {
    std::vector<Chunk> chunks;
    // An end of 5040 gives k from 0 to 41, 42 chunks; a chunk starting exactly at end is not made.
    for (std::int64_t k = 0; k * 120.0 < end; ++k) {
        const double start = static_cast<double>(k) * 120;
        std::vector<TimeRange> inChunk;
        for (const auto& [a, b] : speech) {
            // Clips the speech to this chunk and then makes it relative to it. Speech from 3030 to
            // 5000 becomes 30 to 120 in chunk 25, which covers 3000 to 3120.
            const double lo = std::max(a, start), hi = std::min(b, start + 120);
            // Speech that merely touches the chunk's edge gives lo equal to hi and must not leave
            // an empty range.
            if (lo < hi)
                inChunk.push_back({lo - start, hi - start});
        }
        chunks.push_back(chunk(k, start, inChunk));
    }
    return chunks;
}

// Both ends are included; a last below first gives an empty list.
Ids idsFrom(std::int64_t first, std::int64_t last) {
    Ids ids;
    for (auto i = first; i <= last; ++i)
        ids.push_back(i);
    return ids;
}

}  // namespace

TEST(ChunkSegmenterTests, SubtractTakesRangesOutAndDropsSlivers) {
    struct Case {
        const char* name;
        std::vector<DateRange> ranges;
        std::vector<Piece> expected;
    };
    // The ranges are taken out of T+100 to T+200. Taking out 100.03 to 199.98 leaves 0.03 s in
    // front and 0.02 s behind, both too short to keep, while a front remain of 0.1 s is kept.
    const std::vector<Case> cases = {
        {"nothing taken", {}, {{at(100), at(200)}}},
        {"both remains of 0.05 s or less", {range(100.03, 199.98)}, {}},
        {"a hole", {range(150, 160)}, {{at(100), at(150)}, {at(160), at(200)}}},
        {"touching ranges overlap nothing",
         {range(50, 100), range(200, 250)},
         {{at(100), at(200)}}},
        {"one range cuts the front, another the back",
         {range(90, 120), range(180, 300)},
         {{at(120), at(180)}}},
        {"a piece just over 0.05 s stays", {range(100.1, 300)}, {{at(100), at(100.1)}}},
        {"everything", {range(0, 1000)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChunkSegmenter::subtract(at(100), at(200), c.ranges), c.expected);
    }
}

TEST(ChunkSegmenterTests, SplitIndexPrefersTheLongestSilenceInTheWindow) {
    // The expected value is the index of the piece that begins the second part, not of the one
    // before the silence; no value means no split.
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> pieces;
        std::optional<std::size_t> expected;
    };
    // Silence before a piece counts from the latest end of the pieces so far. With 0 to 3500, 100
    // to 200 and 3550 to 5000 it is 50 s, not 3350 s. In the window edges case the silences before
    // 2700 s and 3600 s both last 100 s; were 2700 s inside, the earlier would win and the index
    // would be 1.
    const std::vector<Case> cases = {
        {"fewer than two pieces", {{0, 5000}}, std::nullopt},
        {"the only silence of 30 s at 3000 s",
         {{0, 2800}, {2800, 3000}, {3030, 3400}, {3400, 5000}},
         2},
        {"two equal silences: the earlier", {{0, 2800}, {2830, 3200}, {3230, 5000}}, 1},
        {"the larger of two silences", {{0, 2800}, {2810, 3200}, {3230, 5000}}, 2},
        {"pieces overlapping earlier speech lose to one after silence",
         {{0, 2800}, {2790, 3000}, {2999, 3100}, {3100, 5000}},
         3},
        {"an overlap of exactly 1 s is never chosen", {{0, 3000}, {2999, 5000}}, std::nullopt},
        {"an overlap under 1 s may be chosen", {{0, 3000}, {2999.5, 5000}}, 1},
        {"only overlapping speech in the window, none after an hour",
         {{0, 3000}, {2900, 5000}},
         std::nullopt},
        {"running end spans earlier pieces", {{0, 3500}, {100, 200}, {3550, 5000}}, 2},
        {"window edges: 2700 s is out, 3600 s is in", {{0, 2600}, {2700, 3500}, {3600, 5000}}, 2},
        {"nothing in the window: first piece after an hour",
         {{0, 2600}, {2650, 2700}, {3650, 4000}, {3700, 5000}},
         2},
        {"neither", {{0, 1000}, {1100, 5000}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Piece> pieces;
        for (const auto& [a, b] : c.pieces)
            pieces.emplace_back(at(a), at(b));
        // The second argument is where the conversation starts, from which the window of 2700 s to
        // 3600 s is measured.
        EXPECT_EQ(ChunkSegmenter::splitIndex(pieces, at(0)), c.expected);
    }
}

TEST(ChunkSegmenterTests, SpeechInOneChunkStaysOpenThenBecomesASpanThenIsReleased) {
    // These times fit a horizon at the later of the chunk's end and 900 s before now; speech
    // closes once it is 120 s behind. At T+1040 the horizon is T+140, which closes speech ending
    // at T+20 but does not yet release the chunk ending at T+120. That takes a horizon of T+240,
    // at T+1140.
    const std::vector<Chunk> one = {chunk(1, 0, {{10, 20}})};
    expectPlans({
        // The horizon T+120 is only 100 s past the speech, and now only 600 s.
        {"T+620: still open", one, {}, std::nullopt, 620, {}},
        {"T+1040: 1020 s after the speech", one, {}, std::nullopt, 1040, {{span(8, 22, {1})}, {}}},
        {"T+1140: 1020 s after the chunk's end",
         one,
         {},
         std::nullopt,
         1140,
         {{span(8, 22, {1})}, {1}}},
        {"T+1140 once the span became a conversation",
         one,
         {range(8, 22)},
         std::nullopt,
         1140,
         {{}, {1}}},
    });
}

TEST(ChunkSegmenterTests, NothingIsUsableBeforeDetection) {
    // Chunk 3 is still in detection, so its speech must not count and usable sound ends at T+240.
    // The latest end of T+1000 in the third case must not help either: it would close the speech
    // that ends at T+230.
    const std::vector<Chunk> newestDetecting = {chunk(1, 0, {{10, 20}}),
                                                chunk(2, 120, {{100, 110}}),
                                                chunk(3, 240, {{0, 120}}, Chunk::Stage::detect)};
    expectPlans({
        {"no chunks", {}, {}, std::nullopt, 100000, {}},
        {"first chunk detecting",
         {chunk(1, 0, {}, Chunk::Stage::detect), chunk(2, 120, {{0, 10}}),
          chunk(3, 240, {{0, 10}})},
         {},
         std::nullopt,
         100000,
         {}},
        // Horizon T+240: the speech at T+220…T+230 stays open, the earlier one is a span.
        {"newest detecting", newestDetecting, {}, at(1000), 300, {{span(8, 22, {1})}, {1}}},
        {"newest detecting, 1020 s past the later speech",
         newestDetecting,
         {},
         std::nullopt,
         1250,
         {{span(8, 22, {1}), span(218, 232, {2})}, {1}}},
    });
}

TEST(ChunkSegmenterTests, RecentGapInTheNumbersIsWaitedForUntil900Seconds) {
    // Chunks numbered 4, 5, 7; chunk 7 begins at T+240.
    const std::vector<Chunk> chunks = {chunk(4, 0), chunk(5, 120, {{100, 110}}), chunk(7, 240)};
    expectPlans({
        // Only 4 and 5 are usable and the horizon is the end of 5: the speech stays open.
        {"chunk 7 began 899 s ago", chunks, {}, std::nullopt, 240 + 899, {{}, {4}}},
        {"chunk 7 began 900 s ago",
         chunks,
         {},
         std::nullopt,
         240 + 900,
         {{span(218, 232, {5})}, {4, 5}}},
        {"a gap after a detecting chunk does not matter",
         {chunk(4, 0), chunk(5, 120, {}, Chunk::Stage::detect), chunk(7, 240)},
         {},
         std::nullopt,
         300,
         {}},
    });
}

TEST(ChunkSegmenterTests, SilenceOf120SecondsSeparatesConversations) {
    // Chunk 2 starts at T+120, so its speech at 19.9 begins at T+139.9, 119.9 s after the first
    // ends at T+20. At 20 the gap is exactly 120 s and already separates. A pass at T+5000 is late
    // enough to close and release everything here. In the last case the conversation at T+30 to
    // T+70 separates speech that a silence of 60 s would have left joined.
    expectPlans({
        {"119.9 s apart: one conversation",
         {chunk(1, 0, {{10, 20}}), chunk(2, 120, {{19.9, 30}})},
         {},
         std::nullopt,
         5000,
         {{span(8, 152, {1, 2})}, {1, 2}}},
        {"120 s apart: two",
         {chunk(1, 0, {{10, 20}}), chunk(2, 120, {{20, 30}})},
         {},
         std::nullopt,
         5000,
         {{span(8, 22, {1}), span(138, 152, {2})}, {1, 2}}},
        {"no conversation between",
         {chunk(1, 0, {{10, 20}, {80, 90}})},
         {},
         std::nullopt,
         5000,
         {{span(8, 92, {1})}, {1}}},
        {"a conversation lying wholly in a 60 s silence",
         {chunk(1, 0, {{10, 20}, {80, 90}})},
         {range(30, 70)},
         std::nullopt,
         5000,
         {{span(8, 22, {1}), span(78, 92, {1})}, {1}}},
    });
}

TEST(ChunkSegmenterTests, SpansArePaddedAndKeptOffExistingConversations) {
    // Padding is 2 s on each side, cut back where it would leave the chunk or enter a
    // conversation. In the fifth case the second speech starts at T+22 and its padded start, T+20,
    // would overlap the first span, so it starts at that span's end, T+22. The first span still
    // ends at T+22, beyond the conversation at T+21 to T+21.5, because its edge does not fall
    // inside it.
    expectPlans({
        {"padding", {chunk(1, 0, {{10, 50}})}, {}, std::nullopt, 5000, {{span(8, 52, {1})}, {1}}},
        {"padding stops at the chunk's end",
         {chunk(1, 0, {{10, 50}}, Chunk::Stage::ready, 51)},
         {},
         std::nullopt,
         5000,
         {{span(8, 51, {1})}, {1}}},
        {"padded start inside a conversation moves to its end",
         {chunk(1, 0, {{10, 20}})},
         {range(0, 9)},
         std::nullopt,
         5000,
         {{span(9, 22, {1})}, {1}}},
        {"padded end inside a conversation moves to its start",
         {chunk(1, 0, {{10, 20}})},
         {range(21, 40)},
         std::nullopt,
         5000,
         {{span(8, 21, {1})}, {1}}},
        {"padded start before the span made just before starts at its end",
         {chunk(1, 0, {{10, 20}, {22, 30}})},
         {range(21, 21.5)},
         std::nullopt,
         5000,
         {{span(8, 22, {1}), span(22, 32, {1})}, {1}}},
        {"speech wholly consumed gives no span",
         {chunk(1, 0, {{10, 20}})},
         {range(5, 25)},
         std::nullopt,
         5000,
         {{}, {1}}},
    });
}

TEST(ChunkSegmenterTests, SilentChunkIsReleasedOnceTheHorizonOrTheIdleTimeHasPassedIt) {
    const std::vector<Chunk> alone = {chunk(1, 0)};
    const std::vector<Chunk> withLater = {chunk(1, 0), chunk(2, 120)};
    // The chunk ends at T+120 and goes once the horizon reaches T+240. A later chunk or the
    // source's latest end can bring it there early; otherwise 900 s before now has to reach it, at
    // T+1140. A latest end of T+60 lies before the chunk's own end and must not pull the horizon
    // back.
    expectPlans({
        {"alone, 1019 s after its end", alone, {}, std::nullopt, 1139, {}},
        {"alone, 1020 s after its end", alone, {}, std::nullopt, 1140, {{}, {1}}},
        {"a later chunk moves the horizon 120 s past it",
         withLater,
         {},
         std::nullopt,
         250,
         {{}, {1}}},
        {"the source's latest end moves the horizon", alone, {}, at(240), 250, {{}, {1}}},
        {"an earlier latest end changes nothing", alone, {}, at(60), 250, {}},
    });
}

TEST(ChunkSegmenterTests, OpenConversationHoldsBackItsChunks) {
    // In the first case T+110 to T+150 is left after the conversation is taken out, and with the
    // horizon at T+240 it is open. Chunk 1 is old enough to go but still holds ten seconds of it.
    // In the second case the open speech starts at T+120 and its padding at T+118, inside the
    // silent chunk 1.
    expectPlans({
        // The speech T+100…T+150 is open: neither chunk holding it is released.
        {"speech partly in the open conversation",
         {chunk(1, 0, {{100, 120}}), chunk(2, 120, {{0, 30}}),
          chunk(3, 240, {}, Chunk::Stage::detect)},
         {range(100, 110)},
         std::nullopt,
         260,
         {}},
        // The silent chunk ended 1030 s ago, but it touches the open conversation's padding.
        {"idle time does not release while a conversation is open",
         {chunk(1, 0), chunk(2, 120, {{0, 120}})},
         {},
         std::nullopt,
         1150,
         {}},
        {"the same chunk once the conversation closed",
         {chunk(1, 0), chunk(2, 120, {{0, 120}})},
         {},
         std::nullopt,
         1260,
         {{span(118, 240, {1, 2})}, {1, 2}}},
    });
}

TEST(ChunkSegmenterTests, ChunksAreSortedByStartThenNumber) {
    // Same start, consecutive numbers, passed in reverse.
    std::vector<Chunk> chunks = {chunk(2, 0, {{10, 20}}, Chunk::Stage::ready, 120, 8),
                                 chunk(1, 0, {{10, 20}}, Chunk::Stage::ready, 120, 7),
                                 chunk(5, 240, {}), chunk(3, 120, {})};
    expectPlans(
        {{"shuffled", chunks, {}, std::nullopt, 5000, {{span(8, 22, {1, 2})}, {1, 2, 3, 5}}}});
}

TEST(ChunkSegmenterTests, MembersAreTheChunksThatOverlapThePaddedSpan) {
    // The padded span T-1…T+22 begins before both chunks; the empty chunk at T lies inside it
    // and belongs to it although the span is then narrowed to start at T.
    expectPlans({{"an empty chunk at the first member's start",
                  {chunk(1, 0, {{1, 20}}), chunk(2, 0, {}, Chunk::Stage::ready, 0)},
                  {},
                  std::nullopt,
                  5000,
                  {{span(0, 22, {1, 2})}, {1, 2}}}});
}

TEST(ChunkSegmenterTests, LongConversationIsSplitAfterItsLongestSilence) {
    // 5000 s of speech, its only silence 30 s long from 3000 s on, in 42 chunks of 120 s.
    const auto chunks = continuousChunks(5040, {{0, 3000}, {3030, 5000}});
    // The parts end at 3002 and start again at 3028, both inside chunk 25 (3000 to 3120), so it
    // belongs to both spans. In the closed case the horizon is T+5120: chunk 40 ends at 4920 and
    // is released, while chunk 41 ends at 5040, less than 120 s before it. In the open case chunk
    // 24 ends at 3000, before the open part's padded start, and is the last to go.
    expectPlans({
        {"closed",
         chunks,
         {},
         std::nullopt,
         5000 + 1020,
         {{span(0, 3002, idsFrom(0, 25)), span(3028, 5002, idsFrom(25, 41))}, idsFrom(0, 40)}},
        // The last part is still open: the first becomes a span, and only the chunks that lie
        // wholly before the open part's start are released.
        {"last part open",
         chunks,
         {},
         std::nullopt,
         5050,
         {{span(0, 3002, idsFrom(0, 25))}, idsFrom(0, 24)}},
    });
}

TEST(ChunkSegmenterTests, EarlierPartIsCutBackBeforeTheOpenPart) {
    // Speech without any silence is split at the first piece more than 2700 s in (2760 s); the
    // span before it must end 2 s before the open part begins.
    const auto chunks = continuousChunks(5040, {{0, 5000}});
    // The cut falls at 2760, the start of chunk 23, and the open part's padding reaches back to
    // 2758, so the first span ends there instead of at 2762. Chunk 22 runs from 2640 to 2760: it
    // belongs to the span but also reaches into the open part, so the release stops at chunk 21.
    expectPlans({{"continuous speech",
                  chunks,
                  {},
                  std::nullopt,
                  5050,
                  {{span(0, 2758, idsFrom(0, 22))}, idsFrom(0, 21)}}});
}

namespace {

/// A random pass of one source: chunks mostly back to back, some missing numbers, overlapping
/// lengths, chunks still in detection, speech from none to nearly all the time (long runs that
/// need splitting too), conversations already made (from an earlier pass, or anywhere, even
/// empty ones) and a pass time from before the last chunk ends to long after.
struct RandomPass {
    std::vector<Chunk> chunks;
    std::vector<DateRange> consumed;
    std::optional<Date> latestEnd;
    Date now;
};

// The draws come from one generator in a fixed order, so adding, removing or moving a draw changes
// the passes that follow as well.
RandomPass randomPass(std::mt19937& random) {
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(random);
    };
    auto chance = [&](double p) { return uniform(0, 1) < p; };
    RandomPass pass;
    const int count = std::uniform_int_distribution<int>(0, chance(0.2) ? 400 : 80)(random);
    // A quarter of the passes hold speech without a long pause: hours that must be split.
    const bool talkative = chance(0.25);
    const double speechDensity = talkative ? 1 : uniform(0, 1);
    const double speechLength = talkative || chance(0.3) ? 110 : uniform(1, 60);
    std::int64_t seq = 0;
    double end = 0;
    for (int k = 0; k < count; ++k) {
        // A step of 2 to 4 leaves one to three numbers missing.
        seq += chance(0.04) ? std::uniform_int_distribution<int>(2, 4)(random) : 1;
        // Most chunks start every 120 s. One in twenty starts 120 s early, at its predecessor's
        // usual start, which gives ties to sort by number; some others start 7 s late and leave a
        // small hole.
        const double start = chance(0.05) ? k * 120.0 - 120 : k * 120.0 + (chance(0.1) ? 7 : 0);
        // A length above 120 s overlaps the next chunk, a shorter one leaves silence that no chunk
        // covers.
        const double duration = chance(0.1) ? uniform(10, 150) : 120;
        std::vector<TimeRange> speech;
        if (chance(speechDensity)) {
            const int ranges = std::uniform_int_distribution<int>(1, 4)(random);
            for (int r = 0; r < ranges; ++r) {
                const double lower = uniform(0, duration);
                // Now and then the range is reversed, ending 1 s before it begins. The upper end
                // is not held to the duration either, so speech may run past its chunk; both
                // planners must treat such ranges alike.
                const double upper = chance(0.02) ? lower - 1 : lower + uniform(0, speechLength);
                speech.push_back({lower, upper});
            }
            // Ordered by start only; the ranges may still overlap or contain each other.
            std::sort(speech.begin(), speech.end(),
                      [](const TimeRange& a, const TimeRange& b) { return a.lower < b.lower; });
        }
        const auto stage = chance(0.02) ? Chunk::Stage::detect : Chunk::Stage::ready;
        pass.chunks.push_back(chunk(k + 1, start, std::move(speech), stage, duration, seq));
        // The last chunk made need not end last, since it may be short or start early, so the
        // latest end is kept separately.
        end = std::max(end, start + duration);
    }
    // From 200 s before the last end to 3000 s after it, a spread that includes times on both
    // sides of the 900 s and 1020 s limits.
    pass.now = at(end + uniform(-200, 3000));
    // When given, the latest end equals the chunks' own end about half the time and otherwise lies
    // up to 100 s before or 600 s after it.
    if (chance(0.5))
        pass.latestEnd = at(end + (chance(0.5) ? 0 : uniform(-100, 600)));
    // Made with the reference planner, so a mistake in the planner under test cannot shape its own
    // input. Leaving out about a fifth of the spans gives gaps where speech has to be planned
    // again.
    if (chance(0.5)) {
        // What an earlier pass would have made.
        const auto earlier =
            referencePlan(pass.chunks, {}, std::nullopt, at(uniform(0, end + 1200)));
        for (const auto& s : earlier.spans)
            if (chance(0.8))
                pass.consumed.push_back({s.start, s.end});
    }
    // These ignore the speech, so they can cut through it, overlap each other, begin before T or,
    // with lower equal to upper, be empty.
    const int stray = std::uniform_int_distribution<int>(0, 6)(random);
    for (int r = 0; r < stray; ++r) {
        const double lower = uniform(-300, end + 300);
        pass.consumed.push_back(range(lower, chance(0.15) ? lower : lower + uniform(0, 1500)));
    }
    // Neither list arrives sorted, so a planner that relied on the order of its input would
    // disagree with the reference.
    std::shuffle(pass.chunks.begin(), pass.chunks.end(), random);
    std::shuffle(pass.consumed.begin(), pass.consumed.end(), random);
    return pass;
}

}  // namespace

TEST(ChunkSegmenterTests, PlansAgreeWithTheStraightforwardPlannerOnRandomPasses) {
    // A fixed seed repeats the same passes from run to run with the same standard library; the
    // distributions may give other values with another one.
    std::mt19937 random(20261215);
    int withSpans = 0, withReleases = 0, withSplits = 0;
    for (int i = 0; i < 1500; ++i) {
        const RandomPass pass = randomPass(random);
        const Plan expected = referencePlan(pass.chunks, pass.consumed, pass.latestEnd, pass.now);
        const Plan plan =
            ChunkSegmenter::plan(pass.chunks, pass.consumed, pass.latestEnd, pass.now);
        // Stops at the first pass that differs and prints both plans, ours first and the
        // reference's second.
        ASSERT_EQ(plan, expected) << "pass " << i << "\n"
                                  << describe(plan) << "\n"
                                  << describe(expected);
        // Adds one per pass that has a span, however many it has, so the three counts can be
        // compared with the 1500 passes.
        withSpans += !plan.spans.empty();
        withReleases += !plan.release.empty();
        // A plan does not say where it was split, so a span longer than the distance to the start
        // of the split window serves as the sign.
        withSplits += std::any_of(plan.spans.begin(), plan.spans.end(), [](const Span& s) {
            return s.end.since(s.start) > ChunkSegmenter::maxLength - ChunkSegmenter::splitWindow;
        });
    }
    // The passes reach every part of the planner, not just the empty plan.
    EXPECT_GT(withSpans, 500);
    // At least a third of the passes must release something; a change to randomPass that made most
    // plans empty would fail here even if both planners agreed.
    EXPECT_GT(withReleases, 500);
    EXPECT_GT(withSplits, 20);
}
