// The conversation list, the sources and the counts shown after every recording: the same answers
// as the plain full reads they replace, from statements that read only what they answer.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCore/Store/Store.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;
using quillmere::testing::addConversation;
using quillmere::testing::ConversationRow;

namespace {

constexpr double hour = 3600;
const Date t0{1'765'000'000};

class StoreListingTests : public ::testing::Test {
protected:
    quillmere::testing::TempDir dir;
    Store store{AppPaths(dir.path())};

    /// Thirty conversations over two days in three sources and three kinds, inserted out of
    /// start order, with runs of equal starts inside one source and across sources, three in
    /// the trash and one whose recording is not at offset 0.
    void fill() {
        const char* sources[] = {"会議室", "このコンピュータ", "Studio"};
        const ConversationKind kinds[] = {ConversationKind::conversation, ConversationKind::meeting,
                                          ConversationKind::voicememo};
        for (int i = 0; i < 30; ++i) {
            ConversationRow row;
            // 0, 7, 14, … modulo 12: every start hour is taken by two or three conversations.
            row.startedAt = t0.adding(((i * 7) % 12) * 4 * hour);
            row.source = sources[(i / 2) % 3];
            row.kind = kinds[i % 3];
            row.title = "会話 " + std::to_string(i);
            const auto id = addConversation(store, row);
            if (i % 11 == 5)
                store.trash(id, t0);
            if (i == 17)
                store.db.execute("UPDATE conversation_recordings SET offset = 3 WHERE "
                                 "conversation_id = ?",
                                 {id});
        }
    }

    /// The list as the library read it before it had an index for it: every live conversation
    /// joined, then sorted by start alone.
    std::vector<std::int64_t> fullSort(const SearchFilter& filter, std::int64_t limit) {
        store.db.exec("DROP INDEX IF EXISTS conversations_listed;");
        // The same statement, ordered by the start alone.
        auto [sql, args] = Store::conversationsStatement(filter, limit);
        const auto order = sql.find(" ORDER BY c.started_at DESC, c.id LIMIT ?");
        EXPECT_NE(order, std::string::npos) << sql;
        if (order != std::string::npos)
            sql.replace(order, std::string::npos, " ORDER BY c.started_at DESC LIMIT ?");
        std::vector<std::int64_t> out;
        for (const auto& row : store.db.query(sql, args))
            out.push_back(Conversation::fromRow(row).id);
        store.db.exec("CREATE INDEX conversations_listed ON conversations(trashed_at, started_at "
                      "DESC);");
        return out;
    }

    std::vector<std::int64_t> listed(const SearchFilter& filter, std::int64_t limit) {
        std::vector<std::int64_t> out;
        for (const auto& c : store.conversations(filter, limit))
            out.push_back(c.id);
        return out;
    }

    /// The lines of the query plan of a statement.
    std::string plan(const std::string& sql, const Arguments& args = {}) {
        std::string out;
        for (const auto& row : store.db.query("EXPLAIN QUERY PLAN " + sql, args))
            out += row.string("detail").value_or("") + "\n";
        return out;
    }
};

struct FilterCase {
    const char* name;
    SearchFilter filter;
};

SearchFilter made(std::optional<Date> from, std::optional<Date> to,
                  std::set<std::string> sources = {}, std::set<ConversationKind> kinds = {}) {
    SearchFilter filter;
    filter.from = from;
    filter.to = to;
    filter.sources = std::move(sources);
    filter.kinds = std::move(kinds);
    return filter;
}

std::vector<FilterCase> filterCases() {
    SearchFilter nothing;
    nothing.matchesNothing = true;
    const auto none = std::nullopt;
    return {
        {"none", {}},
        {"from", made(t0.adding(16 * hour), none)},
        {"to", made(none, t0.adding(24 * hour))},
        {"from and to", made(t0.adding(8 * hour), t0.adding(32 * hour))},
        {"one source", made(none, none, {"会議室"})},
        {"two sources", made(none, none, {"Studio", "会議室"})},
        {"a kind", made(none, none, {}, {ConversationKind::meeting})},
        {"everything", made(t0.adding(4 * hour), t0.adding(40 * hour), {"このコンピュータ"},
                            {ConversationKind::meeting, ConversationKind::voicememo})},
        {"nothing inside", made(t0.adding(100 * hour), none)},
        {"matches nothing", nothing},
    };
}

TEST_F(StoreListingTests, ListIsTheFullSortWithEqualStartsOldestRowFirst) {
    fill();
    for (const auto& c : filterCases()) {
        for (const std::int64_t limit : {0, 1, 4, 7, 500}) {
            SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(limit));
            const auto expected = fullSort(c.filter, limit);
            EXPECT_EQ(listed(c.filter, limit), expected);
        }
    }
    // The library does hold ties, trashed rows and a conversation without a first recording.
    const auto all = listed({}, 500);
    EXPECT_EQ(all.size(), 30u - 3u - 1u);
    std::set<double> starts;
    for (const auto& c : store.conversations({}, 500))
        starts.insert(c.startedAt.secondsSince1970);
    EXPECT_LT(starts.size(), all.size());
}

TEST_F(StoreListingTests, ListConditionAndOrderAreServedByOneIndexWithoutASort) {
    fill();
    for (const auto& c : filterCases()) {
        if (c.filter.matchesNothing)
            continue;  // its condition is false before any row is read
        SCOPED_TRACE(c.name);
        const auto [sql, args] = Store::conversationsStatement(c.filter, 500);
        const std::string steps = plan(sql, args);
        EXPECT_NE(steps.find("USING INDEX conversations_listed"), std::string::npos) << steps;
        EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
        EXPECT_EQ(steps.find("SCAN c"), std::string::npos) << steps;
    }
}

TEST_F(StoreListingTests, SourcesAreEachStoredSourceOnceInTextOrder) {
    EXPECT_TRUE(store.sources().empty());
    fill();
    // A recording of no conversation still names a source; letters of both cases stay apart.
    store.db.execute("INSERT INTO recordings (source, source_kind, original_name, started_at, "
                     "sha256, created_at) VALUES ('studio', 'file', 'a.m4a', 1, 'lone', 1)");
    std::vector<std::string> expected;
    for (const auto& row : store.db.query("SELECT DISTINCT source FROM recordings ORDER BY source"))
        expected.push_back(row.string("source").value_or("?"));
    EXPECT_EQ(store.sources(), expected);
    EXPECT_EQ(expected.size(), 4u);
}

TEST_F(StoreListingTests, SourcesAndCountsReadNoWholeTable) {
    fill();
    struct Case {
        const char* statement;
        const char* index;
    };
    const Case cases[] = {
        {Store::sourcesQuery.data(), "recordings_origin"},
        {"SELECT COUNT(*) AS n FROM recordings WHERE stage != 'done'", "recordings_unfinished"},
        {"SELECT COUNT(*) AS n FROM recordings WHERE error IS NOT NULL", "recordings_failed"},
        {"SELECT COUNT(*) AS n FROM chunks WHERE stage = 'used' AND audio_path IS NOT NULL AND "
         "error IS NOT NULL",
         "chunks_given_up"},
    };
    // A scan of a partial index reads only the rows it counts; any other scan reads them all.
    const char* const partial[] = {"recordings_unfinished", "recordings_failed", "chunks_given_up"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        const std::string steps = plan(c.statement);
        EXPECT_NE(steps.find(c.index), std::string::npos) << steps;
        std::size_t at = 0;
        for (std::size_t end; (end = steps.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string step = steps.substr(at, end - at);
            if (!step.starts_with("SCAN recordings") && !step.starts_with("SCAN chunks"))
                continue;
            bool ofPartial = false;
            for (const char* index : partial)
                ofPartial = ofPartial || step.find(index) != std::string::npos;
            EXPECT_TRUE(ofPartial) << step;
        }
    }
}

}  // namespace
