/*
 * Checks which speaker voices a Store offers for naming, how it groups them into bundles, and how
 * voices are hidden and shown again. Voice rows go straight into the database through a helper,
 * and the store's answer is then compared as nested lists of ids. Order is part of that answer:
 * bundles come by falling total speech, and members by falling speech within a bundle. Two limits
 * act at different points, one on the voices considered and one on the bundles returned.
 */
#include <gtest/gtest.h>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "Support/Checked.hpp"
#include "Support/TestLibrary.hpp"
#include "Support/VoiceRows.hpp"

using namespace quillmere;

// Voice rows name only the fields a case is about; the others keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
using quillmere::testing::VoiceRows;

namespace {

const Date monday(1'781'481'600);  // 2026-06-15 00:00 UTC
// The three prints are unit vectors at right angles, so voices with the same print fall into one
// bundle and voices with different prints never do.
const std::vector<float> printA{1, 0, 0}, printB{0, 1, 0}, printC{0, 0, 1};

class UnnamedVoicesTests : public ::testing::Test {
protected:
    // Keep this order: the store reference comes from the library, and the row helper is built on
    // the store's database.
    quillmere::testing::TestLibrary library;
    Store& store = library.store();
    VoiceRows rows{store.db};

    // Reduces the bundles to their ids, so one comparison covers selection, grouping and order.
    // The default limits are far above what the tests insert and cut nothing off.
    std::vector<std::vector<std::int64_t>> offered(std::int64_t limit = 1500,
                                                   std::int64_t maxBundles = 30) {
        std::vector<std::vector<std::int64_t>> ids;
        for (const auto& bundle : store.unnamedVoiceBundles(limit, maxBundles)) {
            // Opens a list for the bundle first; the inner loop then appends to that last list.
            ids.emplace_back();
            for (const auto& member : bundle.members)
                quillmere::testing::lastItem(ids).push_back(member.id);
        }
        return ids;
    }
    using Bundles = std::vector<std::vector<std::int64_t>>;
};

}  // namespace

TEST_F(UnnamedVoicesTests, OnlyVisibleUnlinkedVoicesWithPrintAndEnoughSpeechAreOffered) {
    const auto c = rows.conversation(monday);
    // 19.9 and 20 seconds lie on either side of the threshold: a voice of exactly 20 seconds is
    // still offered.
    const auto tooShort = rows.voice({.conversationID = c, .print = printA, .seconds = 19.9});
    const auto exactly = rows.voice({.conversationID = c, .print = printA, .seconds = 20});
    store.db.execute("INSERT INTO people (name, created_at, updated_at) VALUES ('Ann', 0, 0)");
    // Must be read right after the insert, since the next inserted row would change the value.
    const auto ann = store.db.lastInsertRowID();
    const auto matched = rows.voice({.conversationID = c,
                                     .print = printA,
                                     .seconds = 50,
                                     .personID = ann,
                                     .assignedBy = "auto",
                                     .similarity = 0.9});
    // Assigned by the user but without a person: the voice has no link, so it stays on offer. What
    // counts is the missing person, not who made the assignment.
    const auto unlinked =
        rows.voice({.conversationID = c, .print = printA, .seconds = 30, .assignedBy = "user"});
    const auto noPrint = rows.voice({.conversationID = c, .seconds = 60});
    const auto hidden =
        rows.voice({.conversationID = c, .print = printA, .seconds = 60, .hidden = true});
    // Created without a print and then given a blob of two bytes, too short for even one float. At
    // 70 seconds it would come first if it were accepted, so its absence shows that unreadable
    // prints are skipped without an error.
    const auto broken = rows.voice({.conversationID = c, .seconds = 70});
    store.db.execute("UPDATE conversation_speakers SET embedding = x'0102' WHERE id = ?", broken);
    (void)tooShort, (void)matched, (void)noPrint;

    // The hidden voice is the longest, so it would lead the bundle.
    EXPECT_EQ(offered(), (Bundles{{unlinked, exactly}}));
    EXPECT_EQ(store.hiddenVoiceCount(), 1);

    // The return value is the number of voices changed, hence 1 and then 0 once none is hidden.
    EXPECT_EQ(store.unhideAllVoices(), 1);
    EXPECT_EQ(store.unhideAllVoices(), 0);
    EXPECT_EQ(store.hiddenVoiceCount(), 0);
    // Shown again, the 60-second voice leads, followed by those with 30 and 20 seconds.
    EXPECT_EQ(offered(), (Bundles{{hidden, unlinked, exactly}}));
}

TEST_F(UnnamedVoicesTests, MembersCarryTitleStartSpeechSamplesAndAudio) {
    // The conversations cover a real title, a null one and an empty one, each a day apart so that
    // a date used as a title can be told from the others.
    const auto titled = rows.conversation(monday, std::string("定例会"));
    const auto untitled = rows.conversation(monday.adding(86400), std::nullopt);
    const auto emptyTitle = rows.conversation(monday.adding(2 * 86400), std::string(""));
    const auto gone = rows.conversation(monday.adding(3 * 86400));
    rows.recording(titled, true);
    rows.recording(gone, false);
    rows.recording(gone, true, 30);  // a later recording's audio does not count
    // Voices of different print lengths each form a bundle of their own.
    const auto v1 = rows.voice({.conversationID = titled,
                                .print = std::vector<float>{1},
                                .seconds = 21,
                                .sampleRanges = {"[1.3,7.3]", "[9,10]"}});
    const auto v2 =
        rows.voice({.conversationID = untitled, .print = std::vector<float>{1, 0}, .seconds = 22});
    const auto v3 = rows.voice(
        {.conversationID = emptyTitle, .print = std::vector<float>{1, 0, 0}, .seconds = 23});
    const auto v4 = rows.voice(
        {.conversationID = gone, .print = std::vector<float>{1, 0, 0, 0}, .seconds = 24});

    // Each bundle has a single member, and the speech times rise from 21 to 24 seconds, so the
    // bundles come back in reverse order of creation: v4 first, v1 last.
    const auto bundles = store.unnamedVoiceBundles(1500, 30);
    ASSERT_EQ(bundles.size(), 4u);
    const auto& m4 = bundles[0].members.at(0);
    const auto& m3 = bundles[1].members.at(0);
    const auto& m2 = bundles[2].members.at(0);
    const auto& m1 = bundles[3].members.at(0);
    EXPECT_EQ(m1.id, v1);
    EXPECT_EQ(m1.conversationID, titled);
    EXPECT_EQ(m1.conversationTitle, "定例会");
    EXPECT_EQ(m1.startedAt, monday);
    EXPECT_EQ(m1.speechSeconds, 21);
    // The sample ranges were stored as text such as "[1.3,7.3]" and come back as number pairs in
    // the same order.
    EXPECT_EQ(m1.samples, (std::vector<TimeRange>{{1.3, 7.3}, {9, 10}}));
    EXPECT_TRUE(m1.audioAvailable);
    EXPECT_EQ(m2.id, v2);
    // Without a title, the formatted start of the conversation takes its place. The empty title
    // further down gets the same treatment.
    EXPECT_EQ(m2.conversationTitle, Formatters::dateTime(monday.adding(86400)));
    EXPECT_FALSE(m2.audioAvailable);  // no recording at all
    EXPECT_EQ(m3.id, v3);
    EXPECT_EQ(m3.conversationTitle, Formatters::dateTime(monday.adding(2 * 86400)));
    EXPECT_EQ(m4.id, v4);
    EXPECT_FALSE(m4.audioAvailable);  // the first recording's audio is gone
}

TEST_F(UnnamedVoicesTests, TheLimitKeepsTheVoicesOfTheNewestConversations) {
    const auto mon = rows.conversation(monday);
    const auto tue = rows.conversation(monday.adding(86400));
    const auto wed = rows.conversation(monday.adding(2 * 86400));
    // Monday's voice has the most speech, 90 seconds, but belongs to the oldest conversation. A
    // limit of 2 drops it, so the limit goes by conversation date and not by length.
    const auto vMon = rows.voice({.conversationID = mon, .print = printA, .seconds = 90});
    const auto vTue = rows.voice({.conversationID = tue, .print = printA, .seconds = 30});
    const auto vWed = rows.voice({.conversationID = wed, .print = printA, .seconds = 40});
    EXPECT_EQ(offered(2), (Bundles{{vWed, vTue}}));
    // With all three let in, the order inside the bundle goes by speech again: 90, 40, 30.
    EXPECT_EQ(offered(3), (Bundles{{vMon, vWed, vTue}}));
}

TEST_F(UnnamedVoicesTests, MaxBundlesKeepsTheBundlesWithTheMostSpeech) {
    const auto c = rows.conversation(monday);
    // Neither A voice is as long as B's 50 seconds, but together they reach 60, so their bundle
    // leads. The ranking uses totals, not the longest member.
    const auto a1 = rows.voice({.conversationID = c, .print = printA, .seconds = 30});
    const auto a2 = rows.voice({.conversationID = c, .print = printA, .seconds = 30});
    const auto b = rows.voice({.conversationID = c, .print = printB, .seconds = 50});
    const auto cc = rows.voice({.conversationID = c, .print = printC, .seconds = 40});
    // Totals: A 60, B 50, C 40.
    EXPECT_EQ(offered(1500, 30), (Bundles{{a1, a2}, {b}, {cc}}));
    EXPECT_EQ(offered(1500, 2), (Bundles{{a1, a2}, {b}}));
    // Zero means no bundles at all; it does not stand for "no limit".
    EXPECT_EQ(offered(1500, 0), Bundles{});
    EXPECT_EQ(offered(1500, -1), Bundles{});  // a negative count asks for nothing
    const auto bundles = store.unnamedVoiceBundles(1500, 1);
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(bundles[0].totalSeconds(), 60);
}

TEST_F(UnnamedVoicesTests, HidingAndShowingVoices) {
    const auto c = rows.conversation(monday);
    // No speech time is given, so these voices rely on the helper's default being long enough to
    // be offered, as the last check needs.
    const auto v1 = rows.voice({.conversationID = c, .print = printA});
    const auto v2 = rows.voice({.conversationID = c, .print = printB});
    const auto v3 = rows.voice({.conversationID = c, .print = printC});
    const auto other = rows.voice({.conversationID = c, .print = printC, .hidden = true});

    // An empty list of ids changes nothing. Were it read as "all voices", the count would rise
    // from 1 to 4.
    store.hideVoices({}, true);
    EXPECT_EQ(store.hiddenVoiceCount(), 1);
    store.hideVoices({v1, v2, v3}, true);
    EXPECT_EQ(store.hiddenVoiceCount(), 4);
    EXPECT_EQ(offered(), Bundles{});
    // The ids come in another order than they were hidden in, which makes no difference. Only the
    // listed voices reappear, so the one hidden from the start stays hidden.
    store.hideVoices({v3, v1, v2}, false);
    EXPECT_EQ(store.hiddenVoiceCount(), 1);
    EXPECT_EQ(rows.voiceColumn(other, "hidden"), SQLValue::int_(1));
    // Compares the number of bundles only: three different prints give three bundles.
    EXPECT_EQ(offered().size(), 3u);
}
