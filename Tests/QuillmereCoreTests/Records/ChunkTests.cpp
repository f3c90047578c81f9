/*
 * Checks how chunks are read from database values: speech ranges as JSON text, stages as raw
 * texts, and whole rows. The row constructor depends on the other two forms, since its speech and
 * stage columns hold such texts, and it puts defaults in place of unreadable values instead of
 * failing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "QuillmereCore/Records/Chunk.hpp"
#include "QuillmereCore/SQL/Row.hpp"

using namespace quillmere;

TEST(ChunkTests, SpeechTextIsInHundredths) {
    EXPECT_EQ(Chunk::encode({{0.123, 1.257}}), "[[0.12,1.26]]");
    // The trip is not lossless: it returns the rounded values, so 1.257 comes back as 1.26.
    EXPECT_EQ(Chunk::decode(Chunk::encode({{0.123, 1.257}})),
              (std::vector<TimeRange>{{0.12, 1.26}}));
    EXPECT_EQ(Chunk::encode({}), "[]");
    // 2.004 rounds to 2, which closes the 0.004 gap and makes the ranges touch. Whole numbers are
    // written without a fraction.
    EXPECT_EQ(Chunk::encode({{0, 2}, {2.004, 3}}), "[[0,2],[2,3]]");
    // JSON has no infinity, so the range is left out and the list stays valid.
    EXPECT_EQ(Chunk::encode({{0, std::numeric_limits<double>::infinity()}}), "[]");
}

TEST(ChunkTests, DecodeSkipsOddPairsAndGivesNothingForUnreadableText) {
    struct Case {
        std::optional<std::string> text;
        std::vector<TimeRange> expected;
    };
    // A reversed pair or a list with the wrong count is skipped and its neighbours stay, so [2,5]
    // survives. A wrong type voids the whole text: [[1,2],"x"] loses the good [1,2] too. A pair
    // with equal ends is kept.
    const Case cases[] = {
        {"[[5,2],[1],[1,2,3],[2,5]]", {{2, 5}}},
        {"[[0.5,0.5]]", {{0.5, 0.5}}},
        {"not json", {}},
        {std::nullopt, {}},
        {"{\"a\":1}", {}},
        {"[[1,2],\"x\"]", {}},
        {"[[1,\"2\"]]", {}},
        {"[]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(absent)"));
        EXPECT_EQ(Chunk::decode(c.text), c.expected);
    }
}

TEST(ChunkTests, StagesReadFromTheirExactRawTexts) {
    for (auto stage : allCases<Chunk::Stage>())
        EXPECT_EQ(fromRaw<Chunk::Stage>(toRaw(stage)), stage);
    EXPECT_EQ(toRaw(Chunk::Stage::silent), "silent");
    // An unknown text gives nullopt; choosing a fallback is left to the reader of the row, which
    // takes detect.
    EXPECT_EQ(fromRaw<Chunk::Stage>("Ready"), std::nullopt);
    EXPECT_EQ(fromRaw<Chunk::Stage>(""), std::nullopt);
}

TEST(ChunkTests, RowReadsEveryColumn) {
    const Row row({{"id", SQLValue::int_(7)},
                   {"device_id", SQLValue::text("DEV")},
                   {"source", SQLValue::text("mic")},
                   {"started_at", SQLValue::double_(1000.5)},
                   {"seq", SQLValue::int_(3)},
                   {"duration", SQLValue::double_(120)},
                   {"peak", SQLValue::double_(0.25)},
                   {"audio_path", SQLValue::text("chunks/a.m4a")},
                   {"stage", SQLValue::text("used")},
                   {"speech", SQLValue::text("[[1,2]]")},
                   {"error", SQLValue::text("boom")},
                   {"attempts", SQLValue::int_(2)},
                   {"created_at", SQLValue::double_(5)},
                   {"recording_id", SQLValue::int_(9)}});
    // The row's created_at and recording_id are not set here, and the two chunks still compare
    // equal.
    Chunk expected(7, "mic", Date(1000.5), 3, 120, Chunk::Stage::used, {{1, 2}}, "chunks/a.m4a");
    expected.deviceID = "DEV";
    expected.peak = 0.25;
    expected.error = "boom";
    expected.attempts = 2;
    EXPECT_EQ(Chunk(row), expected);
    // Start plus duration: 1000.5 + 120.
    EXPECT_EQ(Chunk(row).endedAt(), Date(1120.5));
}

TEST(ChunkTests, OddRowFallsBackToDefaults) {
    // Mixes wrong types, unreadable texts and missing columns such as seq and duration. "done" is
    // a raw text of the separate Stage enumeration, not of Chunk::Stage.
    const Row row({{"id", SQLValue::text("x")},
                   {"source", SQLValue::null()},
                   {"started_at", SQLValue::text("soon")},
                   {"stage", SQLValue::text("done")},
                   {"speech", SQLValue::text("[[1")},
                   {"attempts", SQLValue::blob({1})}});
    const Chunk c(row);
    EXPECT_EQ(c.id, 0);
    EXPECT_EQ(c.source, "");
    EXPECT_EQ(c.startedAt, Date::distantPast());
    EXPECT_EQ(c.seq, 0);
    EXPECT_EQ(c.duration, 0);
    EXPECT_EQ(c.stage, Chunk::Stage::detect);
    EXPECT_TRUE(c.speech.empty());
    EXPECT_EQ(c.attempts, 0);
    // One check for four optionals: it fails if any of them holds a value.
    EXPECT_FALSE(c.deviceID || c.peak || c.audioPath || c.error);
}
