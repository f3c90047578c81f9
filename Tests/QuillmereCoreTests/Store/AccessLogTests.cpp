/*
 * Covers the log of tool calls, which lives in its own SQLite file under the application's root
 * folder. Each test opens a log in a fresh temporary folder, writes through record or straight
 * SQL, and reads back through recent, which returns the newest entries first. Writing and reading
 * treat trouble differently: a failed write is swallowed, a failed read throws, and values that
 * cannot be read fall back to defaults.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "QuillmereCore/Store/AccessLog.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;

namespace {

// Asks SQLite's own catalogue, sorted by name so the result can be compared as a list. Callers
// compare the complete list, so an additional table or index in the log's schema makes them fail
// too.
std::vector<std::string> namesOf(Database& db, const char* type) {
    std::vector<std::string> names;
    for (const Row& row :
         db.query("SELECT name FROM sqlite_master WHERE type = ? ORDER BY name", type))
        names.push_back(row.string("name").value_or(""));
    return names;
}

}  // namespace

TEST(AccessLogTests, OpeningCreatesRootFileTableAndIndexOnceOnly) {
    quillmere::testing::TempDir dir;
    const AppPaths paths(dir / "nested" / "root");
    {
        AccessLog log(paths);
        EXPECT_TRUE(std::filesystem::exists(paths.accessLog()));
        EXPECT_EQ(namesOf(log.db(), "table"), std::vector<std::string>{"ai_access_log"});
        EXPECT_EQ(namesOf(log.db(), "index"), std::vector<std::string>{"ai_access_log_at"});
        // One row is written before the scope closes the first log, so the second opening can show
        // that creating the schema again neither fails nor empties the table.
        log.record("cli", "search", std::string("会議"), {1});
    }
    AccessLog again(paths);  // opening again keeps what was there
    EXPECT_EQ(namesOf(again.db(), "table"), std::vector<std::string>{"ai_access_log"});
    ASSERT_EQ(again.recent(10).size(), 1u);
    // Opening the log must not bring the main library file into being as a side effect.
    EXPECT_FALSE(std::filesystem::exists(paths.root / "quillmere.sqlite"));
}

TEST(AccessLogTests, OpeningFailsWhenTheRootCannotBeMade) {
    quillmere::testing::TempDir dir;
    const auto file = dir / "file";
    std::filesystem::create_directories(dir.path());
    { std::ofstream(file) << "x"; }
    // The parent of the wanted root is an ordinary file, so no folder can be created beneath it.
    EXPECT_ANY_THROW(AccessLog(AppPaths(file / "root")));
}

TEST(AccessLogTests, RecordsIdsAsCompactJsonAndReadsThemBack) {
    quillmere::testing::TempDir dir;
    AccessLog log{AppPaths(dir.path())};
    // The clock is read before and after the write, and the stored time has to fall between the
    // two readings. This works without a fixed clock.
    const Date before = Date::now();
    log.record("claude-code", "get_conversation", std::nullopt, {3, 7});
    const auto stored = log.db().query("SELECT conversation_ids, query FROM ai_access_log");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].string("conversation_ids"), "[3,7]");
    EXPECT_TRUE(stored[0]["query"].isNull());

    const auto entries = log.recent(5);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].conversationIDs, (std::vector<std::int64_t>{3, 7}));
    EXPECT_EQ(entries[0].client, "claude-code");
    EXPECT_EQ(entries[0].tool, "get_conversation");
    EXPECT_EQ(entries[0].query, std::nullopt);
    EXPECT_GE(entries[0].at, before);
    EXPECT_LE(entries[0].at, Date::now());
}

TEST(AccessLogTests, UnreadableValuesTakeTheirDefaults) {
    quillmere::testing::TempDir dir;
    AccessLog log{AppPaths(dir.path())};
    // One bad element voids the whole list: [1,"2"] reads as empty and not as {1}. The long number
    // is 2^64 - 1, valid JSON but too big for a signed 64-bit id.
    const char* idTexts[] = {
        "not json", "{\"a\":1}", "[1,\"2\"]", "[1.5]", "[[1]]", "[18446744073709551615]", ""};
    for (const char* ids : idTexts)
        log.db().execute("INSERT INTO ai_access_log (at, client, tool, conversation_ids) "
                         "VALUES (1, 'cli', 'show', ?)",
                         ids);
    for (const auto& entry : log.recent(100)) {
        SCOPED_TRACE(entry.id);
        EXPECT_TRUE(entry.conversationIDs.empty());
    }
    // A row another writer filled with values of the wrong kind still reads.
    log.db().execute("INSERT INTO ai_access_log (at, client, tool, query, conversation_ids) "
                     "VALUES ('soon', 5, x'00', 7, '[-1,9223372036854775807]')");
    const auto odd = log.recent(1).at(0);
    // Text that is no time reads as the distant past, the blob in the tool column as an empty
    // string, and the numbers in text columns as their digits.
    EXPECT_EQ(odd.at, Date::distantPast());
    EXPECT_EQ(odd.client, "5");
    EXPECT_EQ(odd.tool, "");
    EXPECT_EQ(odd.query, "7");
    // The second id is the largest signed 64-bit value. Parsing it through a double would round
    // it, so it has to be read as an integer.
    EXPECT_EQ(odd.conversationIDs, (std::vector<std::int64_t>{-1, 9223372036854775807}));
}

TEST(AccessLogTests, RecentGivesTheNewestEntriesFirstWithClientLabels) {
    quillmere::testing::TempDir dir;
    const AppPaths paths(dir.path());
    const char* clients[] = {"claude-code", "Claude-AI", "codex-mcp-client",
                             "cli",         "MCP",       "MyClient"};
    {
        AccessLog writer(paths);  // the tool's side
        // The client cycles with i % 6, starting at index 1. Entry 250 gets index 4, "MCP", and
        // entry 249 gets index 3, "cli"; the label checks at the end rely on this.
        for (int i = 1; i <= 250; ++i)
            writer.record(clients[i % 6], "search", "q" + std::to_string(i), {i});
    }
    AccessLog reader(paths);
    const auto entries = reader.recent(200);
    ASSERT_EQ(entries.size(), 200u);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        // Rows are numbered from 1 as they are written, so position 0 holds 250 and position 199
        // holds 51.
        const std::int64_t number = 250 - static_cast<std::int64_t>(k);
        EXPECT_EQ(entries[k].id, number);
        EXPECT_EQ(entries[k].query, "q" + std::to_string(number));
        EXPECT_EQ(entries[k].conversationIDs, std::vector<std::int64_t>{number});
    }
    EXPECT_EQ(quillmere::testing::lastItem(entries).id, 51);

    struct Case {
        const char* client;
        const char* label;
    };
    // Case is ignored, but the whole name has to fit: one trailing space is enough to miss. A name
    // that is not known comes back exactly as it was spelled.
    const Case cases[] = {
        {"claude-code", "Claude Code"},
        {"Claude-Code", "Claude Code"},
        {"CLAUDE-AI", "Claude Desktop"},
        {"codex-mcp-client", "Codex"},
        {"cli", "コマンド"},
        {"Mcp", "MCP"},
        {"MyClient", "MyClient"},
        {"claude-code ", "claude-code "},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        EXPECT_EQ(AccessLog::Entry::clientLabel(c.client), c.label);
    }
    EXPECT_EQ(quillmere::testing::item(entries, 0).clientLabel(),
              "MCP");  // entry 250 came from "MCP"
    EXPECT_EQ(quillmere::testing::item(entries, 1).clientLabel(),
              "コマンド");  // entry 249 from "cli"
}

TEST(AccessLogTests, AFailedWriteIsDroppedQuietly) {
    quillmere::testing::TempDir dir;
    AccessLog log{AppPaths(dir.path())};
    // With the table gone both the insert and the select must fail, which shows the two ways of
    // handling a database error side by side.
    log.db().exec("DROP TABLE ai_access_log");
    EXPECT_NO_THROW(log.record("cli", "search", std::nullopt, {}));
    EXPECT_THROW(log.recent(1), DBError);
}

TEST(AccessLogTests, EqualEntriesHashAlike) {
    const AccessLog::Entry a{7, Date(100), "cli", "show", std::string("q"), {1, 2}};
    AccessLog::Entry b = a;
    EXPECT_EQ(std::hash<AccessLog::Entry>()(a), std::hash<AccessLog::Entry>()(b));
    // The order of the ids is part of equality. Only the entries are compared after this change,
    // not their hashes, since unequal values may share a hash.
    b.conversationIDs = {2, 1};
    EXPECT_NE(a, b);
}
