/*
 * Checks how the store keeps one set of minutes per transcription engine and derives a single
 * combined text from them. The fixture tests run on a store in a temporary directory with one
 * conversation, write through updateMinutes or replaceMinutes, and read back the per-engine map
 * and the conversation's combined text. The order of engines comes from the saved settings, so a
 * test that depends on it saves them before it reads the result. The last test needs no store and
 * hands the static combining function its own order.
 */
#include <gtest/gtest.h>

#include "QuillmereCore/Store/Store.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;

namespace {

class StoreMinutesTests : public ::testing::Test {
protected:
    // Members are initialised in declaration order: the store needs the directory's path, and the
    // conversation needs the store.
    quillmere::testing::TempDir dir;
    Store store{AppPaths(dir.path())};
    std::int64_t c = quillmere::testing::addConversation(store, {});

    std::optional<std::string> combined() { return store.conversation(c)->minutes; }
    // Starts from default settings, so each call replaces the engine list of the call before.
    void engines(std::vector<std::string> list) {
        AppSettings s;
        s.engines = std::move(list);
        store.saveSettings(s);
    }
};

}  // namespace

TEST_F(StoreMinutesTests, OneEngineGivesItsMinutesWithoutHeading) {
    store.updateMinutes(c, "whisper", "## 議題\n- 予算");
    EXPECT_EQ(combined(), "## 議題\n- 予算");
    EXPECT_EQ(store.minutesByEngine(c), (Store::MinutesByEngine{{"whisper", "## 議題\n- 予算"}}));
    EXPECT_EQ(store.search("予算", {}, 10, 10, false).at(0).hits.at(0).kind, HitKind::minutes);
}

TEST_F(StoreMinutesTests, SeveralEnginesAreCombinedInTheSettingsOrder) {
    engines({"whisper", "apple"});
    store.updateMinutes(c, "apple", "りんごの議事録");
    store.updateMinutes(c, "whisper", "ささやきの議事録");
    EXPECT_EQ(combined(), "【Whisper の文字起こしから】\nささやきの議事録\n\n"
                          "【システム の文字起こしから】\nりんごの議事録");
    // Neither name is in the settings, so both follow the listed engines in text order, beta
    // before zeta although it was written later.
    store.updateMinutes(c, "zeta", "Z");
    store.updateMinutes(c, "beta", "B");
    EXPECT_EQ(combined(), "【Whisper の文字起こしから】\nささやきの議事録\n\n"
                          "【システム の文字起こしから】\nりんごの議事録\n\n"
                          "【beta の文字起こしから】\nB\n\n"
                          "【zeta の文字起こしから】\nZ");
}

TEST_F(StoreMinutesTests, EngineOrderPutsListedNamesFirstThenTextOrder) {
    struct Case {
        std::vector<std::string> settings;
        std::vector<std::string> names;
        std::vector<std::string> expected;
    };
    // In the second case nothing is listed, and "Apple" comes before "apple" because uppercase
    // letters sort first.
    const Case cases[] = {
        {{"whisper", "apple"}, {"apple", "x", "whisper", "b"}, {"whisper", "apple", "b", "x"}},
        {{}, {"whisper", "apple", "Apple"}, {"Apple", "apple", "whisper"}},
        {{"apple"}, {"b", "a", "apple"}, {"apple", "a", "b"}},
    };
    for (const auto& cs : cases) {
        engines(cs.settings);
        EXPECT_EQ(store.engineOrder(cs.names), cs.expected);
    }
}

TEST_F(StoreMinutesTests, RemovingTheOnlyMinutesClearsTheCombinedTextAndTouches) {
    store.updateMinutes(c, "apple", "議事録");
    // A change time of zero lets the check below tell that removing minutes touches the
    // conversation.
    store.db.execute("UPDATE conversations SET updated_at = 0 WHERE id = ?", {c});
    store.updateMinutes(c, "apple", std::string());
    EXPECT_EQ(combined(), std::nullopt);
    EXPECT_TRUE(store.minutesByEngine(c).empty());
    EXPECT_GT(*quillmere::testing::updatedAt(store, c), 0);
    store.updateMinutes(c, "apple", "再び");
    store.updateMinutes(c, "apple", std::nullopt);
    EXPECT_EQ(combined(), std::nullopt);
    EXPECT_TRUE(store.search("再び", {}, 10, 10, false).empty());
}

TEST_F(StoreMinutesTests, ReplaceMinutesWritesOnlyThePerEngineRows) {
    store.updateMinutes(c, "apple", "古い");
    // The empty string removes apple's row instead of storing empty minutes.
    store.db.transaction([&] {
        store.replaceMinutes(c, {{"whisper", "新しい"}, {"apple", ""}}, Date(5));
    });
    EXPECT_EQ(store.minutesByEngine(c), (Store::MinutesByEngine{{"whisper", "新しい"}}));
    EXPECT_EQ(combined(), "古い");  // the caller writes the combined text
    store.replaceMinutes(c, {{"apple", ""}}, Date(6));
    EXPECT_TRUE(store.minutesByEngine(c).empty());
}

TEST(StoreCombinedMinutesTests, CombinesByTheGivenOrder) {
    auto identity = [](const std::vector<std::string>& names) { return names; };
    auto reversed = [](std::vector<std::string> names) {
        std::reverse(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(Store::combinedMinutes({}, identity), std::nullopt);
    EXPECT_EQ(Store::combinedMinutes({{"apple", "A"}}, identity), "A");
    EXPECT_EQ(Store::combinedMinutes({{"apple", "A"}, {"whisper", "W"}}, reversed),
              "【Whisper の文字起こしから】\nW\n\n【システム の文字起こしから】\nA");
    // The order names an engine without minutes and leaves out apple, so nothing remains to
    // combine and the result is empty rather than an error.
    EXPECT_EQ(Store::combinedMinutes({{"apple", "A"}},
                                     [](const std::vector<std::string>&) {
                                         return std::vector<std::string>{"other"};
                                     }),
              std::nullopt);
}
