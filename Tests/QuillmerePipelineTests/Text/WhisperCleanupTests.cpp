/*
 * Checks the clean-up of recognised speech: clean drops a line that is junk or a stock phrase and
 * otherwise returns it with loops and runs of spaces squashed, and merge joins neighbouring
 * segments into longer lines. The parts of that work, isJunk, isStockPhrase and squashLoops, are
 * also tested directly at their limits. Order matters inside clean, since squashing can turn a
 * line into junk or a stock phrase.
 */
#include "QuillmerePipeline/Text/WhisperCleanup.hpp"

#include <gtest/gtest.h>

#include "QuillmerePipelineTests/TextFixtures.hpp"

namespace quillmere {
namespace {

using namespace WhisperCleanup;

using testing::repeated;

// nullopt means the line is to be dropped. Stock phrases are found whatever their ASCII case,
// punctuation or quotes, but not inside a longer sentence. Four copies of はい are squashed while
// three of そうですね stay, as people do repeat themselves; ♪♪ is too short to be judged as junk.
TEST(WhisperCleanupTests, CleanDropsStockPhrasesJunkAndSquashesLoops) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"ご視聴ありがとうございました。", std::nullopt},
        {" Thank you for watching! ", std::nullopt},
        {"THANKS FOR WATCHING.", std::nullopt},
        {"チャンネル登録、よろしくお願いします", std::nullopt},
        {"「次回もお楽しみに！」", std::nullopt},
        {"今日はご視聴ありがとうございました", "今日はご視聴ありがとうございました"},
        {"♪♪♪♪", std::nullopt},
        {"♪♪", "♪♪"},
        {"(笑)!!!???", std::nullopt},  // 1 meaningful scalar of 9
        {"はいはいはいはい", "はい"},
        {"そうですねそうですねそうですね", "そうですねそうですねそうですね"},
        {"ああああああああああ", "あ"},
        {"えー　　　と", "えー と"},
        {"  \n\t ", std::nullopt},
        {"\n 会議を始めます \r\n", "会議を始めます"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(clean(c.input), c.expected);
    }
}

// The transcriber cleans every segment and then every merged line once more: what one clean
// gives, a second must leave as it is.
TEST(WhisperCleanupTests, CleanGivesALineThatCleansToItself) {
    // Loops nested six levels deep: five passes of one squash leave the last level.
    std::string sixLevels = "a";
    // Each round adds one letter and repeats the whole four times: "ab" four times, then that with
    // "c" four times, up to "g", 9556 characters in all.
    for (int level = 0; level < 6; ++level)
        sixLevels = repeated(sixLevels + static_cast<char>('b' + level), 4);
    // The first input has 4 meaningful scalars of 7 and would pass as it stands; squashed it has 1
    // of 4 and is junk, so the check has to follow the squashing. A byte that is not valid UTF-8
    // comes out as U+FFFD.
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        // Squashed to one letter beside three U+FFFD, the line is junk.
        {"mmmm\xff\xff\xff", std::nullopt},
        {"はいはいはいはい\xff", "はい\uFFFD"},
        // Squashed, the line is a stock phrase.
        {repeated("次回もお楽しみに", 4), std::nullopt},
        {sixLevels, "abcdefg"},
        {"  うんうんうんうん  \n", "うん"},
        {"会議を始めます", "会議を始めます"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto once = clean(c.input);
        EXPECT_EQ(once, c.expected);
        // A dropped line has no text to clean a second time.
        if (once) {
            EXPECT_EQ(clean(*once), once);
        }
    }
}

// A line of three or more scalars is junk when less than a third of them are meaningful. Letters,
// kana, kanji and full-width digits count. Counting by scalar matters for the accented e: it gives
// 2 of 6, where counting by visible character would give 1 of 5 and drop the line.
TEST(WhisperCleanupTests, JunkShareCountsScalarsAndSparesShortLines) {
    struct Case {
        std::string text;
        bool junk;
    };
    const Case cases[] = {
        {"♪♪", false},     {"!!", false},          {"♪♪♪", true},
        {"a♪♪", false},    {"a♪♪♪", true},  // 1/3 is enough, 1/4 is not
        {"１２３", false}, {"カタカナ", false},    {"漢字です", false},
        {"...", true},     {"e\u0301!!!!", false},  // the mark counts as meaningful: 2/6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isJunk(c.text), c.junk);
    }
}

// Spaces and punctuation are ignored, but the rest has to match from start to end. おやすみなさい is just
// the beginning of a stock phrase and passes, as does a phrase followed by また明日, so that real
// speech is not lost.
TEST(WhisperCleanupTests, StockPhraseOnlyForTheWholeLine) {
    EXPECT_TRUE(isStockPhrase("最後まで　ご視聴いただき、ありがとうございました。"));
    EXPECT_TRUE(isStockPhrase("高評価とチャンネル登録お願いします!"));
    EXPECT_TRUE(isStockPhrase("おやすみなさいませ"));
    EXPECT_FALSE(isStockPhrase("おやすみなさい"));
    EXPECT_FALSE(isStockPhrase("ご視聴ありがとうございました、また明日"));
}

TEST(WhisperCleanupTests, SquashLoopsRepeatsAtMostFivePasses) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // A loop of loops: each pass removes one level of repetition.
    const std::string nested = repeated(repeated("ab", 4) + "c", 4);
    // A unit has to occur at least four times in a row, and a loop is squashed in the middle of a
    // line too. Spaces and tabs shrink to one space and are trimmed at the ends, while line breaks
    // stay as they are. The 52 x collapse because a shorter unit also fits them, unlike the 13
    // different characters.
    const Case cases[] = {
        {"はいはいはいはい", "はい"},
        {"はいはいはい", "はいはいはい"},
        {nested, "abc"},
        {"前置き。うんうんうんうんうん、そう", "前置き。うん、そう"},
        {"　 すこし  空白 \t", "すこし 空白"},
        {"行1\n\n行2\n", "行1\n\n行2\n"},
        {"\n\n\n\n", "\n\n\n\n"},  // "." never matches a line break
        {repeated("x", 13 * 4), "x"},
        {repeated("1234567890abc", 4), repeated("1234567890abc", 4)},  // unit of 13 is too long
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(squashLoops(c.input), c.expected);
    }
}

TEST(WhisperCleanupTests, SquashLoopsStopsAfterFivePasses) {
    // Each level of fourfold nesting, "abababab" inside "…c" inside "…d", takes one pass: five
    // levels collapse in one call, the sixth is left for another call.
    auto nestedLoops = [](int levels) {
        std::string text = "a";
        // 'b' + level is an int; the cast makes it one letter to append, a different one for each
        // level.
        for (int level = 0; level < levels; ++level)
            text = repeated(text + static_cast<char>('b' + level), 4);
        return text;
    };
    EXPECT_EQ(squashLoops(nestedLoops(5)), "abcdef");
    // The sixth level is still there in full, four copies of the unit, which is why clean cannot
    // rely on a single call.
    EXPECT_EQ(squashLoops(nestedLoops(6)), repeated("abcdefg", 4));
}

// The limits passed below are a gap of 1 s, a span of 15 s and 60 characters. The span runs from
// the first start to the last end, so 0 to 14 and 14 to 16 would make 16 s and stay apart. A space
// is put between ASCII letters only, and a line that ends in a sentence mark takes nothing more.
TEST(WhisperCleanupTests, MergeJoinsWithinGapSpanAndLength) {
    const std::string fifty = repeated("あ", 50), eleven = repeated("い", 11),
                      ten = repeated("い", 10);
    struct Case {
        std::string name;
        std::vector<SegmentDraft> input;
        std::vector<SegmentDraft> expected;
    };
    const std::vector<Case> cases = {
        {"gap of 0.6 s joins",
         {{0.0, 1.2, "今日は"}, {1.8, 2.5, "晴れです"}},
         {{0.0, 2.5, "今日は晴れです"}}},
        {"gap of 1.1 s stays apart",
         {{0.0, 1.2, "今日は"}, {2.3, 2.5, "晴れです"}},
         {{0.0, 1.2, "今日は"}, {2.3, 2.5, "晴れです"}}},
        {"ASCII words get a space", {{0, 1, "It is"}, {1, 2, "fine"}}, {{0, 2, "It is fine"}}},
        {"digit before ASCII: no space", {{0, 1, "第1"}, {1, 2, "2"}}, {{0, 2, "第12"}}},
        {"letter before Japanese: no space", {{0, 1, "OK"}, {1, 2, "です"}}, {{0, 2, "OKです"}}},
        {"a full stop ends the line",
         {{0, 1, "OK."}, {1, 2, "next"}},
         {{0, 1, "OK."}, {1, 2, "next"}}},
        {"every sentence mark ends the line",
         {{0, 1, "はい。"}, {1, 2, "え？"}, {2, 3, "よし！"}, {3, 4, "?"}, {4, 5, "終わり"}},
         {{0, 1, "はい。"}, {1, 2, "え？"}, {2, 3, "よし！"}, {3, 4, "?"}, {4, 5, "終わり"}}},
        {"61 characters stay apart",
         {{0, 1, fifty}, {1, 2, eleven}},
         {{0, 1, fifty}, {1, 2, eleven}}},
        {"60 characters join", {{0, 1, fifty}, {1, 2, ten}}, {{0, 2, fifty + ten}}},
        {"a span over 15 s stays apart",
         {{0, 14, "長い話"}, {14, 16, "続き"}},
         {{0, 14, "長い話"}, {14, 16, "続き"}}},
        {"an empty line takes nothing", {{0, 1, ""}, {1, 2, "次"}}, {{0, 1, ""}, {1, 2, "次"}}},
        {"the later end is kept", {{0, 5, "外側"}, {1, 3, "内側"}}, {{0, 5, "外側内側"}}},
        {"overlap counts as no gap",
         {{0, 3, "あ"}, {2, 4, "い"}, {10, 11, "う"}},
         {{0, 4, "あい"}, {10, 11, "う"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge(c.input, 1.0, 15, 60), c.expected);
    }
}

// merge does not look at speakers: S2's words end up in the line of S1. Segments whose speakers
// must stay apart cannot rely on it, unlike transcriptLines, which starts a new line when the
// speaker changes.
TEST(WhisperCleanupTests, MergeKeepsTheFirstSpeaker) {
    const std::vector<SegmentDraft> input = {{0, 1, "a", "S1"}, {1, 2, "b", "S2"}};
    const auto merged = merge(input, 1.0, 15, 60);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].speaker, "S1");
    EXPECT_EQ(merged[0].text, "a b");
}

}  // namespace
}  // namespace quillmere
