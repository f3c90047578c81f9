/*
 * Checks the JSON form of a mirror batch in both directions, along with the ISO 8601 times inside
 * it. Most tests start from a sample batch, change a copy, write it with jsonData and look at the
 * text or read it back with fromJSON. Times are written with six fraction digits and so come back
 * rounded, while other numbers have to come back exactly. Both directions report trouble by
 * throwing MirrorFormatError; isoDate alone answers with nullopt. A last test covers the equality
 * of apply results.
 */
#include "QuillmereCore/Records/MirrorBatch.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCore/Text/Json.hpp"
#include "Support/Checked.hpp"

using namespace quillmere;

namespace {

// 2026-01-05T09:30:00Z
constexpr double jan5 = 1'767'605'400;

// A conversation with its optionals filled in, the counterpart of the bare one in sampleBatch. Its
// transcripts differ on purpose-relevant points: apple has a locale and no model, whisper a model
// and no locale, and {} in a segment means no speaker. The quotes, slash and Japanese text
// exercise string escaping.
MirrorConversation sampleConversation() {
    MirrorConversation c;
    c.id = 42;
    c.startedAt = Date(jan5 + 0.25);
    c.endedAt = Date(jan5 + 600.123456);
    c.speechSeconds = 321.5;
    c.title = "週次定例";
    c.summary = "要約 / まとめ";
    c.minutes = "# 議事録";
    // Listed with whisper first, but std::map keeps its keys sorted, so apple comes first when the
    // map is walked.
    c.minutesByEngine = std::map<std::string, std::string>{{"whisper", "W"}, {"apple", "A"}};
    c.kind = "meeting";
    c.locale = "ja-JP";
    c.source = "会議室 Mac";
    c.updatedAt = Date(jan5 + 3600.000001);
    c.transcripts = {
        {"apple",
         std::nullopt,
         "ja-JP",
         {{0, 1.5, "話者 1", "こんにちは"}, {1.5, 3, {}, "\"引用\""}}},
        {"whisper", "large-v3", std::nullopt, {{0.1, 0.2, {}, "x"}}},
    };
    return c;
}

// Order matters to the tests that use this: index 0 is the bare conversation, index 1 the full
// one.
MirrorBatch sampleBatch() {
    MirrorConversation bare;
    bare.id = 7;
    bare.startedAt = Date(jan5);
    bare.endedAt = Date(jan5 + 1);
    bare.source = "この Mac";
    bare.updatedAt = Date(jan5 + 2);
    // An engine name alone: no model, no locale and an empty segment list.
    bare.transcripts = {{"apple", {}, {}, {}}};
    // The arguments are positional: library, generation, seq, reset, scopeDays, aiDays,
    // conversations, deleted, created. Several neighbours are plain numbers, so a swap would still
    // compile; the round trip test checks them by name.
    return MirrorBatch("lib-1", 3, 9, true, 30, 14, {bare, sampleConversation()},
                       {{5, Date(jan5 + 10.5)}, {6, Date(jan5 + 11)}}, Date(jan5 + 12.75));
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

void expectSameWithinAMicrosecond(Date a, Date b) {
    EXPECT_NEAR(a.secondsSince1970, b.secondsSince1970, 1e-6);
}

}  // namespace

TEST(MirrorBatchTests, IsoStringWritesSixFractionDigitsWithCarry) {
    struct Case {
        double seconds;
        const char* expected;
    };
    // Rounding has to carry into the seconds: .9999996 becomes the next full second, not .1000000
    // or a cut .999999. Times before 1970 round down to the second first, so -0.25 is 23:59:59
    // plus .75, not a negative fraction.
    const Case cases[] = {
        {jan5, "2026-01-05T09:30:00.000000Z"},
        {jan5 + 0.25, "2026-01-05T09:30:00.250000Z"},
        {jan5 + 0.9999996, "2026-01-05T09:30:01.000000Z"},
        {jan5 + 0.0000004, "2026-01-05T09:30:00.000000Z"},
        {jan5 + 59.5, "2026-01-05T09:30:59.500000Z"},
        {jan5 - 0.5, "2026-01-05T09:29:59.500000Z"},
        {0, "1970-01-01T00:00:00.000000Z"},
        {-0.25, "1969-12-31T23:59:59.750000Z"},
        {1'798'761'599.9999999, "2027-01-01T00:00:00.000000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(MirrorBatch::isoString(Date(c.seconds)), c.expected);
    }
    // NaN has no calendar date, so writing throws instead of giving some text.
    EXPECT_THROW(MirrorBatch::isoString(Date(std::nan(""))), MirrorFormatError);
}

TEST(MirrorBatchTests, IsoDateReadsFractionsOfAnyLengthAndRefusesAStopWithoutDigits) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    // Seconds and a zone are required, while the fraction is optional. An offset is taken off the
    // clock time: 18:30 at +09:00 is 09:30 UTC. A point must be followed by digits, and a second
    // point is refused.
    const Case cases[] = {
        {"2026-01-05T09:30:00Z", jan5},
        {"2026-01-05T09:30:00.5Z", jan5 + 0.5},
        {"2026-01-05T09:30:00.250000Z", jan5 + 0.25},
        {"2026-01-05T09:30:00.123456789Z", jan5 + 0.123456789},
        {"2026-01-05T18:30:00+09:00", jan5},
        {"2026-01-05T18:30:00.75+09:00", jan5 + 0.75},
        {"2026-01-05T09:30:00.Z", std::nullopt},
        {"2026-01-05T09:30:00.", std::nullopt},
        {"2026-01-05T09:30:00.5", std::nullopt},
        {"2026-01-05T09:30:00.5.5Z", std::nullopt},
        {"2026-01-05T09:30Z", std::nullopt},
        {"2026-01-05", std::nullopt},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = MirrorBatch::isoDate(c.text);
        // Stops the test on a mismatch, so a time that was read has an expected value to
        // dereference below.
        ASSERT_EQ(read.has_value(), c.expected.has_value());
        if (read) {
            // Tighter than the 0.24 microsecond step between doubles of this size, so the value
            // has to be the very same double.
            EXPECT_NEAR(read->secondsSince1970, *c.expected, 1e-7);
        }
    }
}

TEST(MirrorBatchTests, WrittenTimesReadBackWithinAMicrosecond) {
    // The values straddle the rounding edge: 0.9999994 is written as .999999 and 0.9999996 carries
    // into the next second. 0.1234564 loses 0.4 microseconds, still inside the tolerance.
    for (double fraction : {0.0, 0.000001, 0.1234564, 0.5, 0.9999994, 0.9999996}) {
        SCOPED_TRACE(fraction);
        const Date t(jan5 + fraction);
        const auto back = MirrorBatch::isoDate(MirrorBatch::isoString(t));
        ASSERT_TRUE(back);
        expectSameWithinAMicrosecond(*back, t);
    }
}

TEST(MirrorBatchTests, JsonIsCompactWithSortedKeysAndLeavesOutAbsentValues) {
    MirrorConversation c;
    c.id = 1;
    c.startedAt = Date(jan5);
    c.endedAt = Date(jan5 + 1);
    c.source = "s";
    c.updatedAt = Date(jan5);
    c.transcripts = {{"apple", {}, {}, {{0, 1, {}, "a/b"}}}};
    MirrorBatch batch("L", 0, 0, false, 0, std::nullopt, {c}, {{2, Date(jan5)}}, Date(jan5));
    // The exact text fixes several choices: doubles keep a fraction (0.0) while integers do not
    // (0), a slash is written as \/, and absent model, locale, speaker and aiDays leave no key.
    // kind and v come from defaults, as they are not set above.
    EXPECT_EQ(text(batch.jsonData()),
              R"({"conversations":[{"endedAt":"2026-01-05T09:30:01.000000Z","id":1,)"
              R"("kind":"conversation","source":"s","speechSeconds":0.0,)"
              R"("startedAt":"2026-01-05T09:30:00.000000Z","transcripts":[{"engine":"apple",)"
              R"("segments":[{"end":1.0,"start":0.0,"text":"a\/b"}]}],)"
              R"("updatedAt":"2026-01-05T09:30:00.000000Z"}],)"
              R"("created":"2026-01-05T09:30:00.000000Z",)"
              R"("deleted":[{"at":"2026-01-05T09:30:00.000000Z","id":2}],"generation":0,)"
              R"("library":"L","reset":false,"scopeDays":0,"seq":0,"v":1})");

    // Every optional present: the key orders of the format, minutes by engine included, as the
    // text holds them.
    const std::string full = text(sampleBatch().jsonData());
    // ordered_json keeps keys in the order of the text. The default nlohmann::json sorts them
    // while parsing, which would hide a wrong order in the output.
    const auto ordered = nlohmann::ordered_json::parse(full);
    auto keys = [](const nlohmann::ordered_json& object) {
        std::vector<std::string> out;
        for (const auto& [key, value] : object.items())
            out.push_back(key);
        return out;
    };
    using Keys = std::vector<std::string>;
    EXPECT_EQ(keys(ordered), (Keys{"aiDays", "conversations", "created", "deleted", "generation",
                                   "library", "reset", "scopeDays", "seq", "v"}));
    // The full conversation; the bare one at index 0 lacks the optional keys.
    const auto& conversation = ordered["conversations"][1];
    EXPECT_EQ(keys(conversation),
              (Keys{"endedAt", "id", "kind", "locale", "minutes", "minutesByEngine", "source",
                    "speechSeconds", "startedAt", "summary", "title", "transcripts", "updatedAt"}));
    EXPECT_EQ(keys(conversation["minutesByEngine"]), (Keys{"apple", "whisper"}));
    // The whisper transcript has a model but no locale, so locale is missing from its keys.
    EXPECT_EQ(keys(conversation["transcripts"][1]), (Keys{"engine", "model", "segments"}));
    EXPECT_EQ(keys(conversation["transcripts"][0]["segments"][0]),
              (Keys{"end", "speaker", "start", "text"}));
    EXPECT_EQ(keys(ordered["deleted"][0]), (Keys{"at", "id"}));
    // The first space in the whole text must be the one inside the first source name, which rules
    // out layout spaces before it. Positions count bytes, hence the size of the UTF-8 prefix. The
    // search also needs the Japanese text to be written unescaped.
    EXPECT_EQ(full.find(' '), full.find("この Mac") + std::string("この").size());
    EXPECT_EQ(full.find('\n'), std::string::npos);
}

TEST(MirrorBatchTests, BatchRoundTripsThroughJson) {
    const MirrorBatch batch = sampleBatch();
    const MirrorBatch back = MirrorBatch::fromJSON(batch.jsonData());
    EXPECT_EQ(back.v, 1);
    EXPECT_EQ(back.library, "lib-1");
    EXPECT_EQ(back.generation, 3);
    EXPECT_EQ(back.seq, 9);
    EXPECT_TRUE(back.reset);
    EXPECT_EQ(back.scopeDays, 30);
    EXPECT_EQ(back.aiDays, 14);
    expectSameWithinAMicrosecond(back.created, batch.created);
    ASSERT_EQ(back.conversations.size(), 2u);
    ASSERT_EQ(back.deleted.size(), 2u);
    // got is a copy, so its times can be overwritten without touching back, which is read again
    // after the loop.
    for (std::size_t i = 0; i < 2; ++i) {
        auto got = back.conversations[i];
        const auto& want = batch.conversations[i];
        expectSameWithinAMicrosecond(got.startedAt, want.startedAt);
        expectSameWithinAMicrosecond(got.endedAt, want.endedAt);
        expectSameWithinAMicrosecond(got.updatedAt, want.updatedAt);
        // The times were compared with a tolerance above. Copying them over lets the exact
        // comparison below cover the remaining fields; doing this before those checks would make
        // them pass for any time.
        got.startedAt = want.startedAt;
        got.endedAt = want.endedAt;
        got.updatedAt = want.updatedAt;
        EXPECT_EQ(got, want);
        EXPECT_EQ(back.deleted[i].id, batch.deleted[i].id);
        expectSameWithinAMicrosecond(back.deleted[i].at, batch.deleted[i].at);
    }
    // The first conversation has no optionals: they read back absent.
    EXPECT_FALSE(quillmere::testing::item(back.conversations, 0).title);
    EXPECT_FALSE(quillmere::testing::item(back.conversations, 0).minutesByEngine);
    EXPECT_FALSE(quillmere::testing::item(back.conversations, 0).locale);
}

TEST(MirrorBatchTests, AbsentOptionalsHaveNoKeys) {
    MirrorBatch batch = sampleBatch();
    batch.aiDays.reset();
    quillmere::testing::item(batch.conversations, 1).title.reset();
    quillmere::testing::item(batch.conversations, 1).minutesByEngine.reset();
    const std::string json = text(batch.jsonData());
    EXPECT_EQ(json.find("aiDays"), std::string::npos);
    EXPECT_EQ(json.find("\"title\""), std::string::npos);
    EXPECT_EQ(json.find("minutesByEngine"), std::string::npos);
    // Searches the whole text, so sample strings must not contain this word.
    EXPECT_EQ(json.find("null"), std::string::npos);
    const auto back = MirrorBatch::fromJSON(batch.jsonData());
    EXPECT_FALSE(back.aiDays);
    EXPECT_FALSE(quillmere::testing::item(back.conversations, 1).title);
}

TEST(MirrorBatchTests, ReadingIgnoresUnknownKeysAndTakesVAsItStands) {
    // Unknown keys sit at several depths: extra, why, color, more and x. The title is null,
    // speechSeconds is an integer, and v is 2 where the writer puts 1.
    const std::string json =
        R"({"v":2,"library":"L","generation":1,"seq":0,"reset":true,"scopeDays":0,"extra":[1],)"
        R"("created":"2026-01-05T09:30:00Z","deleted":[{"id":1,"at":"2026-01-05T09:30:00.5Z",)"
        R"("why":"x"}],"conversations":[{"id":3,"startedAt":"2026-01-05T09:30:00Z",)"
        R"("endedAt":"2026-01-05T09:31:00Z","speechSeconds":5,"kind":"voicememo","source":"s",)"
        R"("updatedAt":"2026-01-05T09:30:00Z","title":null,"color":"red","transcripts":[)"
        R"({"engine":"apple","more":1,"segments":[{"start":0,"end":1,"text":"t","x":0}]}]}]})";
    const auto batch = MirrorBatch::fromJSON(json);
    EXPECT_EQ(batch.v, 2);
    ASSERT_EQ(batch.conversations.size(), 1u);
    EXPECT_EQ(batch.conversations[0].kind, "voicememo");
    EXPECT_EQ(batch.conversations[0].speechSeconds, 5);
    // For an optional, null reads the same as a missing key.
    EXPECT_FALSE(batch.conversations[0].title);
    EXPECT_EQ(batch.conversations[0].transcripts[0].segments[0].text, "t");
    EXPECT_NEAR(batch.deleted[0].at.secondsSince1970, jan5 + 0.5, 1e-9);
}

TEST(MirrorBatchTests, ReadingFailsOnMissingKeysWrongTypesAndUnreadableTimes) {
    const std::string valid = text(sampleBatch().jsonData());
    // Proves the untouched text reads, so a failure below comes from the one change made to it.
    ASSERT_NO_THROW(MirrorBatch::fromJSON(valid));
    // Parses a fresh copy of the valid text, applies one change and writes it out again, so cases
    // do not affect one another.
    auto broken = [&](const std::function<void(Json&)>& change) {
        Json j = *json::parse(valid);
        change(j);
        return j.dump();
    };
    struct Case {
        const char* name;
        std::string json;
    };
    // Types are not converted: "9" is no integer, 1.5 is not cut to 1, and 1 is no boolean. The id
    // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer. A required list may not be
    // null, unlike an optional title.
    const Case cases[] = {
        {"not JSON", "{"},
        {"not an object", "[]"},
        {"no v", broken([](Json& j) { j.erase("v"); })},
        {"no reset", broken([](Json& j) { j.erase("reset"); })},
        {"no transcripts", broken([](Json& j) { j["conversations"][0].erase("transcripts"); })},
        {"no segment text", broken([](Json& j) {
             j["conversations"][1]["transcripts"][0]["segments"][0].erase("text");
         })},
        {"seq as text", broken([](Json& j) { j["seq"] = "9"; })},
        {"generation a fraction", broken([](Json& j) { j["generation"] = 1.5; })},
        {"reset as number", broken([](Json& j) { j["reset"] = 1; })},
        {"id out of range", broken([](Json& j) { j["deleted"][0]["id"] = 18446744073709551615u; })},
        {"time as number", broken([](Json& j) { j["created"] = 1767605400; })},
        {"conversations null", broken([](Json& j) { j["conversations"] = nullptr; })},
        {"minutes map of numbers", broken([](Json& j) {
             // nlohmann::json turns a list of key and value pairs into an object, so this is
             // {"apple":1}, a number where a text is needed.
             j["conversations"][1]["minutesByEngine"] = {{"apple", 1}};
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(MirrorBatch::fromJSON(c.json), MirrorFormatError);
    }

    try {
        MirrorBatch::fromJSON(
            broken([](Json& j) { j["deleted"][0]["at"] = "2026-01-05T09:30:00.Z"; }));
        // Reached when reading did not throw; without it the test would pass silently.
        FAIL() << "read";
    } catch (const MirrorFormatError& e) {
        // The message ends with the refused text, so the bad time can be found in a large batch.
        EXPECT_EQ(e.description(), "ISO 8601 の日時ではありません: 2026-01-05T09:30:00.Z");
    }
}

TEST(MirrorBatchTests, WritingRefusesNumbersJsonCannotHold) {
    // nlohmann::json writes NaN and infinity as null by default, which a reader would then refuse
    // in a required number. Writing has to throw first. Each batch below is fresh and holds one
    // bad value, so the three places are tested apart.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        MirrorBatch speech = sampleBatch();
        quillmere::testing::item(speech.conversations, 0).speechSeconds = bad;
        EXPECT_THROW(speech.jsonData(), MirrorFormatError);
        MirrorBatch line = sampleBatch();
        quillmere::testing::item(line.conversations, 1).transcripts[0].segments[0].end = bad;
        EXPECT_THROW(line.jsonData(), MirrorFormatError);
        MirrorBatch when = sampleBatch();
        when.created = Date(bad);
        EXPECT_THROW(when.jsonData(), MirrorFormatError);
    }
}

TEST(MirrorBatchTests, NumbersReadBackExactly) {
    MirrorBatch batch = sampleBatch();
    // Values that show lost digits or range: 0.1 and 1/3 have no exact binary form, 5e-324 is the
    // smallest double above zero, and 1e300 stays finite when doubled below.
    const double awkward[] = {0.1, 1.0 / 3.0, 123456.789012345, 5e-324, 1e300};
    auto& segments = quillmere::testing::item(batch.conversations, 1).transcripts[0].segments;
    for (double d : awkward)
        segments.push_back({d, d * 2, {}, "n"});
    const auto back = MirrorBatch::fromJSON(batch.jsonData());
    // No tolerance here, unlike for times: the text must carry enough digits to restore the same
    // doubles.
    EXPECT_EQ(quillmere::testing::item(back.conversations, 1).transcripts[0].segments, segments);
}

// Swapped counts differ, and applied(0, 0) is still not stale or waiting: a batch that changed
// nothing is distinct from one that was not applied.
TEST(MirrorApplyResultTests, EqualityComparesCaseAndCounts) {
    EXPECT_EQ(MirrorApplyResult::applied(2, 1), MirrorApplyResult::applied(2, 1));
    EXPECT_NE(MirrorApplyResult::applied(2, 1), MirrorApplyResult::applied(1, 2));
    EXPECT_NE(MirrorApplyResult::applied(0, 0), MirrorApplyResult::stale());
    EXPECT_NE(MirrorApplyResult::applied(0, 0), MirrorApplyResult::waiting());
    EXPECT_NE(MirrorApplyResult::stale(), MirrorApplyResult::waiting());
}
