/*
 * Checks how rows of the settings table become an AppSettings record and back, and how that record
 * limits which conversations the AI may reach. The fixture gives each test a fresh library, and
 * the tests write raw text through setSettingValue or SQL so that loadSettings meets values
 * saveSettings would not produce. Saving is checked for its key order, its text encoding and its
 * rollback. The scope tests then pass search filters through aiScope, run the narrowed filter
 * against stored conversations, and hold isInAIScope to the same limits.
 */
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "QuillmereCore/Store/Store.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;

namespace {

// Seconds in a day, because Date::adding counts in seconds.
constexpr double day = 86400;

// The directory is declared before the store because the store is built from its path. Members are
// destroyed in reverse order, so the store goes first and its directory after it.
class SettingsTests : public ::testing::Test {
protected:
    quillmere::testing::TempDir dir;
    Store store{AppPaths(dir.path())};

    // Reads the raw text of the rows, past any parsing by loadSettings. The map sorts by key, so
    // the order of writing is lost here and has to be observed in another way. Key and value are
    // dereferenced unchecked, so both must be text and not NULL.
    std::map<std::string, std::string> table() {
        std::map<std::string, std::string> out;
        for (const auto& row : store.db.query("SELECT key, value FROM settings"))
            out[*row.string("key")] = *row.string("value");
        return out;
    }
};

}  // namespace

TEST_F(SettingsTests, AnEmptyOrUnreadableTableLoadsTheDefaults) {
    EXPECT_EQ(store.loadSettings(), AppSettings());
    // Even without the table the load must give the defaults rather than throw.
    store.db.exec("DROP TABLE settings;");
    EXPECT_EQ(store.loadSettings(), AppSettings());
}

// Each case stores one raw value in an emptied table and compares the whole record, so a value
// that leaks into another field fails as well. An empty lambda means that the stored text is
// ignored and the default stays.
TEST_F(SettingsTests, StoredValuesLoadByTheirEncoding) {
    struct Case {
        const char* key;
        const char* value;
        std::function<void(AppSettings&)> expected;  // applied to the defaults
    };
    // Ports are taken from 1024 to 65535, so 80 and 70000 fall back to the default. Numbers may
    // carry a plus sign but no space on either side. For switches "1" means on and other text
    // means off: "yes" turns auto_summary off although its default is on. Lists must be JSON
    // arrays of strings, so one number among the items rejects the whole list, while "[]" is a
    // valid empty list.
    const Case cases[] = {
        {"server_port", "80", [](AppSettings&) {}},
        {"server_port", "70000", [](AppSettings&) {}},
        {"server_port", "1024", [](AppSettings& s) { s.serverPort = 1024; }},
        {"server_port", "65535", [](AppSettings& s) { s.serverPort = 65535; }},
        {"server_port", "+2000", [](AppSettings& s) { s.serverPort = 2000; }},
        {"server_port", " 2000", [](AppSettings&) {}},
        {"keep_original", "true", [](AppSettings&) {}},
        {"keep_original", "1", [](AppSettings& s) { s.keepOriginal = true; }},
        {"auto_summary", "0", [](AppSettings& s) { s.autoSummary = false; }},
        {"auto_summary", "yes", [](AppSettings& s) { s.autoSummary = false; }},
        {"locale", "", [](AppSettings&) {}},
        {"locale", "en-US", [](AppSettings& s) { s.locale = "en-US"; }},
        {"watch_folder", "", [](AppSettings&) {}},
        {"watch_folder", "/home/a/録音", [](AppSettings& s) { s.watchFolder = "/home/a/録音"; }},
        {"engines", "apple", [](AppSettings&) {}},
        {"engines", "{\"a\":1}", [](AppSettings&) {}},
        {"engines", "[\"a\",1]", [](AppSettings&) {}},
        {"engines", "[]", [](AppSettings& s) { s.engines = {}; }},
        {"engines", "[\"whisper\",\"apple\"]",
         [](AppSettings& s) {
             s.engines = {"whisper", "apple"};
         }},
        {"expire_days", "-3", [](AppSettings& s) { s.expireDays = -3; }},
        {"expire_days", "7 ", [](AppSettings&) {}},
        {"ai_scope_days", "0", [](AppSettings& s) { s.aiScopeDays = 0; }},
        {"retention", "expire", [](AppSettings& s) { s.retention = Retention::expire; }},
        {"retention", "Expire", [](AppSettings&) {}},
        {"ai_sources", "[\"A\",\"この Mac\"]",
         [](AppSettings& s) {
             s.aiSources = {"A", "この Mac"};
         }},
        {"tailnet_control", "https://hs.example",
         [](AppSettings& s) { s.tailnetControl = "https://hs.example"; }},
        {"unknown_key", "1", [](AppSettings&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Without this the rows of earlier cases would still be loaded and add their changes to
        // the record.
        store.db.exec("DELETE FROM settings;");
        store.setSettingValue(c.key, std::string(c.value));
        AppSettings expected;
        c.expected(expected);
        EXPECT_EQ(store.loadSettings(), expected);
    }
}

// The unreadable port falls back to 8124, while the switch stored beside it still changes from its
// default of off to on.
TEST_F(SettingsTests, AMalformedValueLeavesOnlyItsOwnFieldAtTheDefault) {
    store.setSettingValue("server_port", std::string("abc"));
    store.setSettingValue("receive_enabled", std::string("1"));
    auto loaded = store.loadSettings();
    EXPECT_EQ(loaded.serverPort, 8124);
    EXPECT_TRUE(loaded.receiveEnabled);
}

TEST_F(SettingsTests, SavingTheDefaultsWritesEveryKeyInFieldOrder) {
    // The trigger copies each inserted key into a side table, whose rowid then gives the order of
    // the writes. The settings table itself could not be relied on to show that order.
    store.db.exec("CREATE TABLE written (key TEXT);"
                  "CREATE TRIGGER settings_written AFTER INSERT ON settings "
                  "BEGIN INSERT INTO written VALUES (NEW.key); END;");
    store.saveSettings(AppSettings());
    std::vector<std::string> order;
    for (const auto& row : store.db.query("SELECT key FROM written ORDER BY rowid"))
        order.push_back(*row.string("key"));
    // Pairs in a vector keep the field order for the first comparison; the map built from them
    // below compares the values without regard to order.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"locale", "ja-JP"},       {"retention", "keep"},      {"expire_days", "90"},
        {"keep_original", "0"},    {"watch_folder", ""},       {"auto_voice_memos", "0"},
        {"auto_summary", "1"},     {"engines", "[\"apple\"]"}, {"whisper_variant", ""},
        {"speakers_enabled", "1"}, {"receive_enabled", "0"},   {"server_port", "8124"},
        {"tailnet_enabled", "0"},  {"tailnet_control", ""},    {"p2p_enabled", "0"},
        {"ai_enabled", "0"},       {"ai_scope_days", "30"},    {"ai_sources", "[]"},
    };
    std::vector<std::string> keys;
    for (const auto& [k, v] : expected)
        keys.push_back(k);
    EXPECT_EQ(order, keys);
    EXPECT_EQ(table(), (std::map<std::string, std::string>(expected.begin(), expected.end())));
    // The empty texts and lists written for unset fields must read back as the defaults, not as
    // changes.
    EXPECT_EQ(store.loadSettings(), AppSettings());
}

TEST_F(SettingsTests, ASavedRecordLoadsBackWholeAndOtherKeysStay) {
    // This key belongs to no settings field, so a save must neither delete nor overwrite it.
    store.setSettingValue("local_chunk_seq", std::string("41"));
    AppSettings s;
    s.locale = "en-US";
    s.retention = Retention::discard;
    s.expireDays = -1;
    s.engines = {"whisper", "apple"};
    s.serverPort = 9000;
    s.aiEnabled = true;
    s.aiSources = {"A/B", "会議室"};
    s.watchFolder = "/data/録音";
    store.saveSettings(s);
    EXPECT_EQ(store.loadSettings(), s);
    // The stored JSON escapes the slash as \/ and leaves Japanese text as it is. The comparison is
    // on the exact text, so a change of encoder shows here even if loading still works.
    EXPECT_EQ(table().at("ai_sources"), "[\"A\\/B\",\"会議室\"]");
    EXPECT_EQ(store.settingValue("local_chunk_seq"), "41");
}

TEST_F(SettingsTests, AFailingWriteRollsBackTheWholeSave) {
    AppSettings before;
    before.locale = "en-US";
    // The first save creates the rows, so the second one updates them and runs into the update
    // trigger below.
    store.saveSettings(before);
    // ai_sources is the last key in field order, so the new locale and port have already been
    // written when the trigger refuses. Going back to the old record therefore needs a transaction
    // around the whole save.
    store.db.exec("CREATE TRIGGER settings_refuse BEFORE UPDATE ON settings "
                  "WHEN NEW.key = 'ai_sources' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    AppSettings after;
    after.locale = "fr-FR";
    after.serverPort = 9999;
    EXPECT_THROW(store.saveSettings(after), DBError);
    EXPECT_EQ(store.loadSettings(), before);
}

// Follows the two limits one after the other. The later of the filter's start and the cut-off
// wins, and the sources become those that both the filter and the settings allow.
TEST(AppSettingsScopeTests, ScopeNarrowsTheStartAndTheSources) {
    const Date now(1'765'000'000);
    AppSettings s;  // 30 days, all sources
    SearchFilter tenDays;
    tenDays.from = now.adding(-10 * day);
    // Ten days back is later than the 30-day cut-off, so the filter's own start stays; sixty days
    // back is pulled forward to thirty.
    EXPECT_EQ(s.aiScope(tenDays, now).from, tenDays.from);
    SearchFilter sixtyDays;
    sixtyDays.from = now.adding(-60 * day);
    EXPECT_EQ(s.aiScope(sixtyDays, now).from, now.adding(-30 * day));
    EXPECT_EQ(s.aiScope({}, now).from, now.adding(-30 * day));
    // Zero days means no time limit. With no sources chosen either, an empty filter comes back
    // unchanged.
    s.aiScopeDays = 0;
    EXPECT_EQ(s.aiScope(sixtyDays, now).from, sixtyDays.from);
    EXPECT_EQ(s.aiScope({}, now), SearchFilter{});

    s.aiSources = {"A", "C"};
    // A filter that names no source takes over the whole allowed list.
    EXPECT_EQ(s.aiScope({}, now).sources, (std::set<std::string>{"A", "C"}));
    SearchFilter ab;
    ab.sources = {"A", "B"};
    ab.kinds = {ConversationKind::meeting};
    ab.to = now;
    auto narrowed = s.aiScope(ab, now);
    // Of A and B only A is also among the allowed A and C. The kinds and the end of the filter
    // pass through untouched.
    EXPECT_EQ(narrowed.sources, std::set<std::string>{"A"});
    EXPECT_FALSE(narrowed.matchesNothing);
    EXPECT_EQ(narrowed.kinds, ab.kinds);
    EXPECT_EQ(narrowed.to, ab.to);

    SearchFilter onlyB;
    onlyB.sources = {"B"};
    auto none = s.aiScope(onlyB, now);
    // B shares nothing with A and C. An empty source set in a filter means no restriction, so the
    // flag has to say that nothing may match.
    EXPECT_TRUE(none.matchesNothing);
    EXPECT_TRUE(none.sources.empty());
}

TEST_F(SettingsTests, AScopeWithNoAllowedSourceLeftMatchesNoConversationAtAll) {
    const Date now(1'765'000'000);
    // A conversation whose source is the empty text: a "no source" written as a text value
    // would bind as the empty text and let exactly this one through.
    for (const char* source : {"", "A", "B"}) {
        quillmere::testing::ConversationRow row;
        row.startedAt = now.adding(-day);
        row.source = source;
        row.title = "会議の記録";
        quillmere::testing::addConversation(store, row);
    }
    AppSettings s;
    s.aiSources = {"A"};
    SearchFilter onlyB;
    onlyB.sources = {"B"};
    auto scope = s.aiScope(onlyB, now);
    // Both search texts below occur in each stored title, so the words alone would not explain an
    // empty result.
    EXPECT_TRUE(store.conversations(scope, 100).empty());
    EXPECT_TRUE(store.search("会議", scope, 100, 10, false).empty());
    EXPECT_TRUE(store.search("会議の記", scope, 100, 10, false).empty());
    // The same settings with an open filter let the row from A through, which shows that the rows
    // are there to be found.
    EXPECT_EQ(store.conversations(s.aiScope({}, now), 100).size(), 1u);
}

TEST(AppSettingsScopeTests, OneConversationIsInScopeByTheSameRules) {
    const Date now(1'765'000'000);
    Conversation c;
    c.source = "A";
    c.startedAt = now.adding(-30 * day);  // exactly at the cut-off: inside
    AppSettings s;
    EXPECT_FALSE(s.isInAIScope(c, now));  // AI access is off
    s.aiEnabled = true;
    EXPECT_TRUE(s.isInAIScope(c, now));
    // One second beyond the 30-day cut-off is already outside.
    c.startedAt = now.adding(-30 * day - 1);
    EXPECT_FALSE(s.isInAIScope(c, now));
    s.aiScopeDays = 0;
    EXPECT_TRUE(s.isInAIScope(c, now));
    s.aiSources = {"B"};
    EXPECT_FALSE(s.isInAIScope(c, now));
    s.aiSources = {"B", "A"};
    EXPECT_TRUE(s.isInAIScope(c, now));
}

TEST(AppSettingsScopeTests, EqualRecordsHashAlike) {
    SearchFilter a, b;
    // 0.0 and -0.0 compare equal but differ in their bits. A hash taken from the raw bits would
    // break the rule that equal keys have equal hashes, which unordered containers depend on.
    a.from = Date(0.0);
    b.from = Date(-0.0);
    a.sources = b.sources = {"A", "B"};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<SearchFilter>{}(a), std::hash<SearchFilter>{}(b));
    // The flag takes part in equality; otherwise a filter that matches nothing would equal one
    // that is merely open.
    b.matchesNothing = true;
    EXPECT_NE(a, b);

    AppSettings s, t;
    s.engines = t.engines = {"whisper"};
    EXPECT_EQ(std::hash<AppSettings>{}(s), std::hash<AppSettings>{}(t));
}
