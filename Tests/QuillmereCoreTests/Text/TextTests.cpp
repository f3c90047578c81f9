/*
 * Checks text helpers that treat UTF-8 as a reader sees it rather than as bytes: counting and
 * cutting by grapheme cluster, comparing canonically equivalent spellings, trimming and splitting
 * at white space, and naming locales in Japanese.
 */
#include <gtest/gtest.h>

#include "QuillmereCore/Text/Text.hpp"

using namespace quillmere;

TEST(TextTests, GraphemesCountUserPerceivedCharacters) {
    struct Case {
        const char* text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"日本語", 3},
        {"e\xCC\x81", 1},                                     // e + combining acute
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", 1},  // ZWJ family
        {"\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text::graphemeCount(c.text), c.count);
    }
}

// A tag with no known name comes back as it is, so xx-YY stays xx-YY.
TEST(TextTests, LocaleNamesAreJapaneseNamesNotTags) {
    struct Case {
        const char* tag;
        const char* name;
    };
    for (const auto& c : {Case{"ja-JP", "日本語 (日本)"}, Case{"en-US", "英語 (アメリカ合衆国)"},
                          Case{"de", "ドイツ語"}, Case{"zh-TW", "中国語 (台湾)"},
                          Case{"xx-YY", "xx-YY"}, Case{"", ""}}) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(text::localeName(c.tag), c.name);
    }
}

TEST(TextTests, PrefixNeverSplitsACluster) {
    // The limit counts clusters: 2 keeps the a and the accented e, four bytes in all. The literal
    // is split because b is a hex digit and would otherwise join the escape before it.
    EXPECT_EQ(text::graphemePrefix("ae\xCC\x81"
                                   "b",
                                   2),
              "ae\xCC\x81");
    EXPECT_EQ(text::graphemePrefix("abc", 10), "abc");
    EXPECT_EQ(text::graphemePrefix("abc", 0), "");
}

TEST(TextTests, CanonicalEquivalenceAndTrim) {
    // The accented letter takes two bytes precomposed and three as e plus a combining accent, yet
    // both spellings must compare equal.
    EXPECT_TRUE(text::canonicallyEqual("\xC3\xA9", "e\xCC\x81"));
    EXPECT_FALSE(text::canonicallyEqual("e", "\xC3\xA9"));
    EXPECT_EQ(text::trim("\xE3\x80\x80 \t話者\n"), "話者");  // ideographic space
    EXPECT_TRUE(text::isBlank(" \n\xE3\x80\x80"));
    EXPECT_EQ(text::splitWhitespace(" a  b\xE3\x80\x80"
                                    "c\n"),
              (std::vector<std::string>{"a", "b", "c"}));
}
