/*
 * These tests pin down what a search over a stored library of conversations returns: which
 * conversations, in which order, with which hits, and how much work was done. Most of them fill a
 * fresh library in a temporary directory, run Store::search and compare the result either with ids
 * worked out by hand or with referenceSearch, a second implementation run on the same data. The
 * length of a term selects the path through the store: three characters or more use the full-text
 * index, while shorter terms are matched another way, in windows of growing age. Tests therefore
 * tend to repeat a question with terms of both kinds. searchRowsReadWhole, set before a search,
 * changes how rows are read and must not change the result.
 */
#include <algorithm>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../Reference/ReferenceSearch.hpp"
#include "QuillmereCore/Search/SearchIndex.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;
using quillmere::testing::addConversation;
using quillmere::testing::addLine;
using quillmere::testing::ConversationRow;

namespace {

// Dates count in seconds, so multiples of this constant can be passed straight to Date::adding.
constexpr double day = 86400;
// A fixed moment stands for the newest conversation, which keeps ages and window bounds the same
// on each run, whatever the clock says.
const Date latest{1'765'000'000};

// The order of the results is kept, so comparing the returned vector checks the ranking as well as
// which conversations were found.
std::vector<std::int64_t> ids(const std::vector<ConversationResult>& results) {
    std::vector<std::int64_t> out;
    for (const auto& r : results)
        out.push_back(r.conversation.id);
    return out;
}

// Fields not set here keep the defaults of ConversationRow. Tests that need a source, a kind, a
// summary or minutes fill them in on the returned row before adding it.
ConversationRow at(Date start, std::optional<std::string> title = std::nullopt) {
    ConversationRow row;
    row.startedAt = start;
    row.title = std::move(title);
    return row;
}

// Each test gets a new fixture and so an empty library of its own. The directory is declared
// before the store because members are built in order and destroyed in reverse: it has to exist
// when the store opens and must outlive it.
class StoreSearchTests : public ::testing::Test {
protected:
    quillmere::testing::TempDir dir;
    Store store{AppPaths(dir.path())};

    // Shorthand for tests that care just about which conversations come back and in what order. Up
    // to 10 hits are asked for per conversation and no context lines; tests that look at hits call
    // the store directly.
    std::vector<std::int64_t> find(const std::string& query, SearchFilter filter = {},
                                   std::int64_t limit = 100) {
        return ids(store.search(query, filter, limit, 10, false));
    }
};

}  // namespace

TEST(StoreFilterClauseTests, ClauseTextsAndArguments) {
    // Even an empty filter yields a clause, since trashed conversations are left out of each
    // search. No value is bound for that part, so the argument list is empty.
    auto [emptyText, emptyArgs] = Store::filterClause({});
    EXPECT_EQ(emptyText, " WHERE c.trashed_at IS NULL");
    EXPECT_TRUE(emptyArgs.empty());

    SearchFilter filter;
    filter.from = Date(100);
    filter.to = Date(200.5);
    // The sources are given as b, a and expected back as a, b: arguments come out in sorted order,
    // not in the order the caller wrote them.
    filter.sources = {"b", "a"};
    filter.kinds = {ConversationKind::meeting};
    auto [text, args] = Store::filterClause(filter);
    // The lower bound is inclusive and the upper one exclusive. Values are bound by position, so
    // the arguments must follow the question marks exactly: from, to, the sources, then the kinds.
    EXPECT_EQ(text, " WHERE c.trashed_at IS NULL AND c.started_at >= ? AND c.started_at < ? AND "
                    "r.source IN (?,?) AND c.kind IN (?)");
    std::vector<SQLValue> values;
    for (const auto& a : args)
        values.push_back(a.value());
    EXPECT_THAT(values, ::testing::ElementsAre(SQLValue::double_(100), SQLValue::double_(200.5),
                                               SQLValue::text("a"), SQLValue::text("b"),
                                               SQLValue::text("meeting")));

    // Parts of the filter that are not set leave no trace in the text. The kinds are again given
    // in reverse, and expected as conversation before voicememo.
    SearchFilter kinds;
    kinds.kinds = {ConversationKind::voicememo, ConversationKind::conversation};
    auto [kindText, kindArgs] = Store::filterClause(kinds);
    EXPECT_EQ(kindText, " WHERE c.trashed_at IS NULL AND c.kind IN (?,?)");
    ASSERT_EQ(kindArgs.size(), 2u);
    EXPECT_EQ(kindArgs[0].value(), SQLValue::text("conversation"));
    EXPECT_EQ(kindArgs[1].value(), SQLValue::text("voicememo"));
}

TEST(StoreFilterClauseTests, AFilterThatMatchesNothingSaysSoWithoutABoundValue) {
    SearchFilter nothing;
    nothing.matchesNothing = true;
    // A filter that matches nothing must not pass for an empty one, because an empty filter lets
    // through each conversation that is not in the trash.
    EXPECT_FALSE(nothing.isEmpty());
    auto [text, args] = Store::filterClause(nothing);
    EXPECT_EQ(text, " WHERE c.trashed_at IS NULL AND 0 = 1");
    EXPECT_TRUE(args.empty());
}

TEST(StoreFilterClauseTests, TermsSplitAtEveryWhiteSpace) {
    struct Case {
        const char* query;
        std::vector<std::string> terms;
    };
    // The ideographic space U+3000 separates terms just as ASCII blanks do, and a run of blanks
    // yields no empty term. Quotes stay part of their term, and repeated terms or terms differing
    // in case are all kept, in the order typed.
    const Case cases[] = {
        {"", {}},
        {" \t\u3000\n ", {}},
        {"会議  予算", {"会議", "予算"}},
        {"会議\u3000予算\t\"引用\"", {"会議", "予算", "\"引用\""}},
        {"Ab ab Ab", {"Ab", "ab", "Ab"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(Store::terms(c.query), c.terms);
    }
}

TEST_F(StoreSearchTests, BlankQueryRunsNoStatementAndFailuresAreThrown) {
    auto c = addConversation(store, at(latest, "会議"));
    addLine(store, c, "apple", 0, 1, "会議");
    store.db.exec("DROP TABLE search_index;");
    // With the full-text table gone every search statement fails; a blank query runs none.
    EXPECT_TRUE(store.search(" \u3000\t", {}, 100, 10, true).empty());
    EXPECT_THROW(store.search("会議です", {}, 100, 10, true), DBError);
    // Terms of two characters are matched against the plain tables, so the table with the lines
    // has to go too for this query to have nothing to read. The error must reach the caller
    // instead of looking like a search without results.
    store.db.exec("DROP TABLE segments;");
    EXPECT_THROW(store.search("会議", {}, 100, 10, true), DBError);
}

TEST_F(StoreSearchTests, TermsMatchLiterallyInTheIndexAndInTheShortScan) {
    // Each conversation starts a minute before the one above it, so where several match, the
    // expected order is the order of creation.
    auto quoted = addConversation(store, at(latest));
    addLine(store, quoted, "apple", 0, 1, "彼は\"会議\"と言った");
    auto room = addConversation(store, at(latest.adding(-60)));
    addLine(store, room, "apple", 0, 1, "会議室へ");
    auto percent = addConversation(store, at(latest.adding(-120)));
    addLine(store, percent, "apple", 0, 1, "前年比5%増");
    // This line is the bait for an unescaped percent sign: as a LIKE pattern, both "5%" and "0%"
    // would match "50件", yet neither query may return it.
    auto fifty = addConversation(store, at(latest.adding(-180)));
    addLine(store, fifty, "apple", 0, 1, "50件");
    auto underscore = addConversation(store, at(latest.adding(-240)));
    addLine(store, underscore, "apple", 0, 1, "file_name");
    // The counterpart of file_name: if the underscore acted as a wildcard for one character, this
    // line and all the others would match the query "_".
    auto plain = addConversation(store, at(latest.adding(-300)));
    addLine(store, plain, "apple", 0, 1, "filename");
    auto backslash = addConversation(store, at(latest.adding(-360)));
    addLine(store, backslash, "apple", 0, 1, "C:\\x を開く");
    auto gate = addConversation(store, at(latest.adding(-420)));
    addLine(store, gate, "whisper", 0, 1, "an AND gate");

    struct Case {
        const char* query;
        std::vector<std::int64_t> expected;
    };
    // The same literal matching is expected on both paths, so the list mixes terms of one or two
    // characters with longer ones. "NEAR(a b)" is split at its blank into the terms "NEAR(a" and
    // "b)", neither of which occurs in a line.
    const Case cases[] = {
        {"\"会議", {quoted}},      // three characters with a quote: one literal phrase
        {"会議", {quoted, room}},  // two characters: LIKE over the plain tables
        {"会議室", {room}},
        {"5%", {percent}},  // "%" is no wildcard
        {"0%", {}},
        {"_", {underscore}},   // "_" is no wildcard
        {"\\x", {backslash}},  // "\" is the escape character itself
        {"AND", {gate}},       // query syntax words are plain text inside a phrase
        {"and", {gate}},       // the index ignores case
        {"\"", {quoted}},
        {"NEAR(a b)", {}},
        {"会", {quoted, room}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(find(c.query), c.expected);
    }
}

TEST_F(StoreSearchTests, LinesOfEnginesAtOneMomentMergeIntoOneHit) {
    auto c = addConversation(store, at(latest));
    auto a10 = addLine(store, c, "apple", 10.0, 12, "議題の確認をします");
    addLine(store, c, "whisper", 11.0, 12, "議題を確認します");
    auto a20 = addLine(store, c, "apple", 20.0, 21, "次の議題");
    // Starts at 20.0 and 21.5 are exactly 1.5 seconds apart, which already counts as separate:
    // lines merge when the gap is smaller than that.
    auto w21 = addLine(store, c, "whisper", 21.5, 23, "次の議題です");
    auto a30 = addLine(store, c, "apple", 30.0, 31, "議題その一");
    addLine(store, c, "apple", 31.2, 32, "議題その二");

    {
        auto results = store.search("議題", {}, 10, 10, false);
        ASSERT_EQ(results.size(), 1u);
        const auto& hits = results.front().hits;
        ASSERT_EQ(hits.size(), 4u);
        EXPECT_EQ(hits[0].segmentID, a10);
        EXPECT_EQ(hits[0].engines, (std::vector<std::string>{"apple", "whisper"}));
        EXPECT_EQ(hits[0].text, "議題の確認をします");
        EXPECT_EQ(hits[0].start, 10.0);
        EXPECT_EQ(hits[0].end, 12.0);
        // The id is built from the kind, the segment id and the engines joined by commas, so a
        // merged hit has a different id from one for the same line alone.
        EXPECT_EQ(hits[0].id(), "segment-" + std::to_string(a10) + "-apple,whisper");
        EXPECT_EQ(hits[1].segmentID, a20);  // 1.5 seconds apart: two moments
        EXPECT_EQ(hits[2].segmentID, w21);
        EXPECT_EQ(hits[2].engines, std::vector<std::string>{"whisper"});
        EXPECT_EQ(hits[3].segmentID, a30);  // the same engine 1.2 s later is dropped
        EXPECT_EQ(hits[3].engines, std::vector<std::string>{"apple"});
    }
    // A three-character term takes the index path and merges the same way.
    auto results = store.search("議題を", {}, 10, 10, false);
    // Merging works on matching lines. Of the two lines near 10 seconds just whisper's contains
    // "議題を", so apple is not listed although it has a line at that moment.
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results.front().hits.size(), 1u);
    EXPECT_EQ(results.front().hits[0].engines, std::vector<std::string>{"whisper"});
}

TEST_F(StoreSearchTests, HitsCutAtTheLimitAreThoseThatAllLinesGive) {
    // Only the lines of a conversation's earliest moments are read whole; the hits must be
    // those that every line gives. Lines written out of time order chain 1.4 s apart, across
    // engines (so a line merges into a hit found before it, not into the earliest), one
    // starts exactly 1.5 s after another, two start together, and some are far apart.
    auto c = addConversation(store, at(latest, std::string("議題の一覧")));
    addLine(store, c, "whisper", 2.8, 4, "議題の確認 C");
    addLine(store, c, "apple", 0.0, 1, "議題 A");
    addLine(store, c, "apple", 1.4, 2, "議題を確認 B");
    addLine(store, c, "apple", 4.3, 5, "議題 D");
    addLine(store, c, "whisper", 10.0, 11, "議題 E");
    addLine(store, c, "apple", 10.0, 11, "議題の確認 F");
    addLine(store, c, "kotoba", 11.0, 12, "議題 G");
    addLine(store, c, "apple", 40.0, 41, "議題 H");
    addLine(store, c, "apple", 20.0, 21, "確認 I");
    // A second conversation with the same lines in time order.
    auto d = addConversation(store, at(latest.adding(-day)));
    for (const double start : {0.0, 1.4, 2.8, 4.3, 10.0, 11.0, 20.0})
        addLine(store, d, "apple", start, start + 1, "議題の確認");

    // Terms of two and three characters are tried alone, together and in both orders, so that
    // neither the path taken nor the first term of the query influences the hits. Limits from 0 to
    // 8 place the cut before, between and after the moments.
    for (const char* query : {"議題", "議題 確認", "確認 議題", "議題の", "議題の 確認"})
        for (std::int64_t hits = 0; hits <= 8; ++hits)
            for (const bool context : {false, true}) {
                SCOPED_TRACE(std::string(query) + " / " + std::to_string(hits) +
                             (context ? " / context" : ""));
                // Whole results are compared, not ids, so a wrong engine list, text, time or
                // context line at any limit shows up too.
                EXPECT_EQ(store.search(query, {}, 10, hits, context),
                          quillmere::testing::referenceSearch(store, query, {}, 10, hits, context));
            }
}

TEST_F(StoreSearchTests, TermsLookedUpByRangeReachPastTheFirstCandidatesRead) {
    // Terms looked up in the candidates' row ranges, none read whole: the candidates are read
    // newest first a page at a time, and the matches here are all older than the first page.
    store.db.transaction([&] {
        // Days 297, 298 and 299 hold "見積書", which makes exactly three matches, all of them the
        // oldest conversations. The 297 newer ones contain "会議" and so remain candidates for that
        // term until the other one rules them out.
        for (int d = 0; d < 300; ++d) {
            const auto id = addConversation(store, at(latest.adding(-d * day)));
            addLine(store, id, "apple", 1, 2, d >= 297 ? "会議の見積書です" : "会議の記録");
        }
    });
    // With a threshold of 0 no term is read in full, which forces the lookup by row ranges that
    // this test is about.
    store.searchRowsReadWhole = 0;
    for (const std::int64_t limit : {1, 2, 3, 100})
        for (const char* query : {"見積書 会議", "会議 見積書", "見積書です"}) {
            SCOPED_TRACE(std::string(query) + " / " + std::to_string(limit));
            const auto found = store.search(query, {}, limit, 10, true);
            EXPECT_EQ(found,
                      quillmere::testing::referenceSearch(store, query, {}, limit, 10, true));
            // Three conversations match, so limits of 1, 2, 3 and 100 give 1, 2, 3 and 3 results.
            // This guards against both implementations agreeing on a wrong, shorter list.
            EXPECT_EQ(ids(found).size(), std::min<std::size_t>(3, limit));
        }
}

TEST_F(StoreSearchTests, ATermsFirstReadEndingInsideAConversationLeavesNoneOfItsRowsOut) {
    // Rows of "見積書" per conversation, newest (and lowest id) first: 2, 3, 1 and 2; the
    // conversation with 1 lacks "会議". Every count of rows read whole from 0 to 8 ends the
    // first read at another place: before, inside or at the end of a conversation's rows.
    const std::vector<std::vector<const char*>> conversations = {
        {"会議の見積書", "見積書の会議"},
        {"見積書です", "会議の件", "見積書が来た", "見積書は明日"},
        {"見積書だけ"},
        {"会議の見積書", "見積書を送る会議"},
    };
    std::vector<std::int64_t> made;
    store.db.transaction([&] {
        for (std::size_t c = 0; c < conversations.size(); ++c) {
            made.push_back(
                addConversation(store, at(latest.adding(-static_cast<double>(c) * day))));
            // Lines start 2 seconds apart, beyond the 1.5 seconds within which hits merge, so each
            // matching line counts as a hit of its own below.
            for (std::size_t l = 0; l < conversations[c].size(); ++l)
                addLine(store, made.back(), "apple", 2.0 * static_cast<double>(l),
                        2.0 * static_cast<double>(l) + 1, conversations[c][l]);
        }
    });
    ASSERT_EQ(made.size(), 4u);
    // The layout described above depends on ids rising while the start dates fall. If ids were
    // handed out differently, the read would end in other places and the loop would no longer test
    // what it means to.
    ASSERT_TRUE(std::is_sorted(made.begin(), made.end()));
    // The rows add up to 2 + 3 + 1 + 2 = 8. A count of 3, for example, falls after the first of
    // the second conversation's three rows, and 8 covers them all.
    for (std::int64_t readWhole = 0; readWhole <= 8; ++readWhole)
        for (const char* query : {"見積書", "見積書 会議", "会議 見積書"}) {
            SCOPED_TRACE(std::string(query) + " / " + std::to_string(readWhole));
            store.searchRowsReadWhole = readWhole;
            const auto found = store.search(query, {}, 100, 10, true);
            EXPECT_EQ(found, quillmere::testing::referenceSearch(store, query, {}, 100, 10, true));
            // With both terms the third conversation, which lacks "会議", drops out. The second one
            // then shows four hits, its three lines with "見積書" and the one that has just "会議",
            // instead of three.
            const bool both = std::string(query) != "見積書";
            const std::vector<std::int64_t> expected =
                both ? std::vector<std::int64_t>{made[0], made[1], made[3]} : made;
            EXPECT_EQ(ids(found), expected);
            ASSERT_GE(found.size(), 2u);
            EXPECT_EQ(found[1].hits.size(), both ? 4u : 3u);
        }
}

TEST_F(StoreSearchTests, MetaHitsComeFirstAndLimitsApply) {
    ConversationRow row = at(latest, "週次会議");
    row.summary = "会議のまとめ";
    auto c = addConversation(store, row);
    auto early = addLine(store, c, "apple", 5, 6, "会議を始めます");
    addLine(store, c, "apple", 50, 51, "会議を終わります");

    // The title and the summary contain "会議" but not "会議を", so the longer term finds spoken lines
    // alone.
    for (const char* term : {"会議", "会議を"}) {
        SCOPED_TRACE(term);
        // One hit is allowed per conversation, yet the shorter term is expected to give three:
        // title and summary do not count towards the limit, which cuts the spoken lines to the
        // earliest. Their ids carry segment 0 and no engine.
        auto one = store.search(term, {}, 10, 1, false);
        ASSERT_EQ(one.size(), 1u);
        std::vector<std::string> kinds;
        for (const auto& h : one.front().hits)
            kinds.push_back(h.id());
        if (std::string(term) == "会議")
            EXPECT_EQ(kinds,
                      (std::vector<std::string>{"title-0-", "summary-0-",
                                                "segment-" + std::to_string(early) + "-apple"}));
        else
            EXPECT_EQ(kinds,
                      (std::vector<std::string>{"segment-" + std::to_string(early) + "-apple"}));
    }
    // With no spoken lines allowed, a conversation that matches in its title or summary is still
    // returned with those hits. A limit of 0 conversations, by contrast, gives nothing on either
    // path.
    auto metaOnly = store.search("会議", {}, 10, 0, false);
    ASSERT_EQ(metaOnly.size(), 1u);
    ASSERT_EQ(metaOnly.front().hits.size(), 2u);
    EXPECT_EQ(metaOnly.front().hits[0].kind, HitKind::title);
    EXPECT_EQ(metaOnly.front().hits[0].text, "週次会議");
    EXPECT_EQ(metaOnly.front().hits[1].kind, HitKind::summary);
    EXPECT_TRUE(store.search("会議", {}, 0, 10, false).empty());
    EXPECT_TRUE(store.search("会議を", {}, 0, 10, false).empty());
}

TEST_F(StoreSearchTests, EveryTermMustMatchSomewhereInTheConversation) {
    // The title holds one term and a spoken line the other. The conversation has to match all
    // terms, but they need not occur in the same text.
    auto both = addConversation(store, at(latest, "予算会議"));
    addLine(store, both, "whisper", 0, 1, "来期の見積もりについて");
    auto onlyFirst = addConversation(store, at(latest.adding(-10), "予算"));
    addLine(store, onlyFirst, "apple", 0, 1, "別の話");
    // A short and a long term together, then two long ones: combining terms must work across the
    // two paths and within the index.
    EXPECT_EQ(find("予算 見積もり"), std::vector<std::int64_t>{both});
    EXPECT_EQ(find("予算会議 見積もり"), std::vector<std::int64_t>{both});
    EXPECT_EQ(find("予算"), (std::vector<std::int64_t>{both, onlyFirst}));
}

TEST_F(StoreSearchTests, WindowsKeepNewestFirstWithoutDuplicatesAndRespectTheFilter) {
    // The trashed conversation would be the newest match, so it would head the first list if the
    // trash were not left out.
    auto trashed = addConversation(store, at(latest, "話"));
    store.trash(trashed, latest);
    auto boundary = addConversation(store, at(latest.adding(-14 * day), "話"));
    auto d20 = addConversation(store, at(latest.adding(-20 * day), "話"));
    auto d200 = addConversation(store, at(latest.adding(-200 * day), "話"));
    auto d400 = addConversation(store, at(latest.adding(-400 * day), "話"));

    // Results gathered from several windows must read as one list. A conversation lying on a bound
    // and picked up by two windows would appear here twice.
    EXPECT_EQ(find("話"), (std::vector<std::int64_t>{boundary, d20, d200, d400}));
    EXPECT_EQ(find("話", {}, 2), (std::vector<std::int64_t>{boundary, d20}));
    EXPECT_EQ(find("話", {}, 3), (std::vector<std::int64_t>{boundary, d20, d200}));

    SearchFilter before30;
    before30.to = latest.adding(-30 * day);
    EXPECT_EQ(find("話", before30), (std::vector<std::int64_t>{d200, d400}));

    // No match is older than 14 days and newer than 15, so this range holds just the conversation
    // that starts exactly 14 days back.
    SearchFilter recent;
    recent.from = latest.adding(-15 * day);
    EXPECT_EQ(find("話", recent), std::vector<std::int64_t>{boundary});

    SearchFilter range;
    // The lower bound at 300 days removes the 400-day-old conversation, and the upper bound falls
    // exactly on the start of the 14-day-old one, which is therefore left out.
    range.from = latest.adding(-300 * day);
    range.to = latest.adding(-14 * day);  // exclusive
    EXPECT_EQ(find("話", range), (std::vector<std::int64_t>{d20, d200}));
}

TEST_F(StoreSearchTests, FilterRestrictsSearchAndTrashIsNeverFound) {
    ConversationRow meeting = at(latest, "会議の記録");
    meeting.source = "A";
    meeting.kind = ConversationKind::meeting;
    auto a = addConversation(store, meeting);
    ConversationRow other = at(latest.adding(-5), "会議の記録");
    other.source = "B";
    auto b = addConversation(store, other);

    SearchFilter sourceA;
    sourceA.sources = {"A"};
    SearchFilter meetings;
    meetings.kinds = {ConversationKind::meeting};
    SearchFilter nothing;
    nothing.matchesNothing = true;
    // Both terms occur in both conversations, so differences between the lists come from the
    // filter. It has to hold on the index path as well as for short terms.
    for (const char* term : {"会議", "会議の記"}) {
        SCOPED_TRACE(term);
        EXPECT_EQ(find(term), (std::vector<std::int64_t>{a, b}));
        EXPECT_EQ(find(term, sourceA), std::vector<std::int64_t>{a});
        EXPECT_EQ(find(term, meetings), std::vector<std::int64_t>{a});
        EXPECT_TRUE(find(term, nothing).empty());
    }
    // The text of the conversation is unchanged by this; moving it to the trash must be enough to
    // hide it from both paths at once.
    store.trash(a, latest);
    EXPECT_EQ(find("会議"), std::vector<std::int64_t>{b});
    EXPECT_EQ(find("会議の記"), std::vector<std::int64_t>{b});
}

TEST_F(StoreSearchTests, ContextAndNeighborsAreAdjacentLinesOfTheSameEngine) {
    auto c = addConversation(store, at(latest));
    auto first = addLine(store, c, "apple", 0, 1, "はじめに");
    auto b = addLine(store, c, "apple", 5, 6, "二番目");
    // Two apple lines share the start of 5 seconds, so the start alone cannot order them. The line
    // added first counts as the earlier one, and the whisper line at the same time is never a
    // neighbor of an apple line.
    auto sameStart = addLine(store, c, "apple", 5, 6, "三番目の要点");
    addLine(store, c, "whisper", 5, 6, "別エンジン");
    auto last = addLine(store, c, "apple", 10, 11, "おわりに");

    EXPECT_EQ(store.neighbors(first), (Store::Neighbors{std::nullopt, "二番目"}));
    EXPECT_EQ(store.neighbors(sameStart), (Store::Neighbors{"二番目", "おわりに"}));
    EXPECT_EQ(store.neighbors(b), (Store::Neighbors{"はじめに", "三番目の要点"}));
    EXPECT_EQ(store.neighbors(last), (Store::Neighbors{"三番目の要点", std::nullopt}));
    // An id that belongs to no line gives two empty neighbors, not an error.
    EXPECT_EQ(store.neighbors(9999), Store::Neighbors{});

    auto results = store.search("要点", {}, 10, 10, true);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results.front().hits.size(), 1u);
    EXPECT_EQ(results.front().hits[0].before, "二番目");
    EXPECT_EQ(results.front().hits[0].after, "おわりに");
    // Without the context flag the same hit carries no neighboring line, though one exists.
    EXPECT_EQ(store.search("要点", {}, 10, 10, false).at(0).hits.at(0).before, std::nullopt);
}

TEST_F(StoreSearchTests, AStaleIndexRowGivesAHitAtTheStartWithoutEnd) {
    auto c = addConversation(store, at(latest));
    // The row goes straight into the index with a segment id that has no line behind it. The
    // search still has to report the hit, with the text from the index, a start of 0 and neither
    // end nor context.
    SearchIndex(store.db).addLine(c, 99999, "apple", "孤立した行");
    auto results = store.search("孤立した", {}, 10, 10, true);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results.front().hits.size(), 1u);
    EXPECT_EQ(results.front().hits[0].start, 0.0);
    EXPECT_EQ(results.front().hits[0].end, std::nullopt);
    EXPECT_EQ(results.front().hits[0].before, std::nullopt);
}

TEST(StoreSearchLegacyTests, ALibraryNotYetMigratedIsSearchedReadOnlyAsBefore) {
    quillmere::testing::TempDir dir;
    std::int64_t first = 0, second = 0;
    {
        // The inner block limits the life of this store, so that it is gone before the same
        // directory is opened again below.
        Store store{AppPaths(dir.path())};
        first = addConversation(store, at(latest, "予算の会議"));
        addLine(store, first, "apple", 0, 1, "見積もりを確認します");
        second = addConversation(store, at(latest.adding(-60)));
        addLine(store, second, "apple", 0, 1, "会議は来週です");
        // As an older build left it: rows numbered in the order written, no pairs.
        store.db.exec("CREATE TEMP TABLE kept AS SELECT * FROM search_index ORDER BY rowid;"
                      "DELETE FROM search_index;"
                      "INSERT INTO search_index (text, kind, conversation_id, segment_id, engine) "
                      "SELECT text, kind, conversation_id, segment_id, engine FROM kept;"
                      "DROP TABLE search_pairs; PRAGMA user_version = 7;");
    }
    // The term "会議" has two characters and must be found although the search_pairs table was
    // dropped; the longer terms must work with the renumbered index rows.
    Store store{AppPaths(dir.path()), true};
    EXPECT_EQ(ids(store.search("確認します", {}, 10, 10, true)), std::vector<std::int64_t>{first});
    EXPECT_EQ(ids(store.search("会議", {}, 10, 10, true)),
              (std::vector<std::int64_t>{first, second}));
    EXPECT_EQ(ids(store.search("会議 来週です", {}, 10, 10, true)),
              std::vector<std::int64_t>{second});
    EXPECT_EQ(store.search("会議", {}, 10, 10, true),
              quillmere::testing::referenceSearch(store, "会議", {}, 10, 10, true));
}

namespace {

/// A library of 160 conversations spread over two years (so that every window of the short
/// search holds some), with titles, summaries and minutes, lines of up to three engines (some
/// at nearly the same moment), trashed conversations, two sources, several kinds and a few
/// equal start times. Texts are drawn from a small vocabulary that holds the searched words,
/// LIKE's special characters, a double quote and ASCII letters in both cases.
void seedLibrary(Store& store) {
    static const char* const words[] = {
        "見積書", "予算", "会議", "確認", "資料",     "はい", "進捗", "について", "します",
        "来週",   "共有", "%",    "_",    "\"引用\"", "AB",   "ab",   "Ab",       "の",
    };
    static const char* const engines[] = {"apple", "whisper", "kotoba"};
    static const ConversationKind kinds[] = {ConversationKind::conversation,
                                             ConversationKind::meeting};
    // The fixed seed repeats the same library on each run with one toolchain. The standard does
    // not fix how uniform_int_distribution maps its numbers, so another library may yield other
    // texts; tests should compare with the reference search and not expect particular ids.
    std::mt19937 random(7);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    // Draws between from and to words, both included, and joins them without blanks. Neighboring
    // words thus form pairs that are in no single word, such as "す来" from "します" and "来週".
    auto sentence = [&](int from, int to) {
        std::string text;
        for (int n = from + pick(to - from + 1); n > 0; --n)
            text += words[pick(static_cast<int>(std::size(words)))];
        return text;
    };
    Date previous = latest;
    store.db.transaction([&] {
        for (int c = 0; c < 160; ++c) {
            ConversationRow row;
            // Denser in the recent weeks; every fifteenth shares its start with the one before.
            const double age = c < 40    ? c * 0.3
                               : c < 100 ? 12 + (c - 40) * 1.5
                                         : 100 + (c - 100) * 9;
            // Ages run from 0 to 11.7 days for the first 40, on to 100.5 days for the next 60 and
            // up to 631 days for the rest. Conversation 14 takes the start of number 13, which
            // makes results depend on how ties are ordered.
            row.startedAt = c % 15 == 14 ? previous : latest.adding(-age * day);
            previous = row.startedAt;
            row.source = pick(3) == 0 ? "B" : "A";
            row.kind = kinds[pick(2)];
            if (pick(3) != 0)
                row.title = sentence(1, 3);
            if (pick(2) == 0)
                row.summary = sentence(3, 8);
            if (pick(3) == 0)
                row.minutes = sentence(5, 12);
            const auto id = addConversation(store, row);
            const int lines = pick(25);
            for (int l = 0; l < lines; ++l) {
                // Moments are 3.5 to 4.5 seconds apart. The second and third engine start 0.2 to
                // 2.0 seconds after the first, so some lines merge and others do not. A line at
                // 2.5 followed by a moment at 4.0 hits the limit of 1.5 seconds exactly.
                const double start = l * 4.0 + (pick(4) == 0 ? 0.0 : 0.5);
                const int engineCount = 1 + pick(3);
                for (int e = 0; e < engineCount; ++e)
                    addLine(store, id, engines[e], start + e * (pick(2) ? 1.0 : 0.2), start + 3.5,
                            sentence(1, 5));
            }
            // Roughly one conversation in twelve goes to the trash, after its lines were written,
            // so matching rows of trashed conversations are present for the search to skip.
            if (pick(12) == 0)
                store.trash(id, latest);
        }
    });
}

}  // namespace

TEST_F(StoreSearchTests, FindsWhatTheStraightforwardSearchFindsOnASeededLibrary) {
    seedLibrary(store);
    const char* const queries[] = {
        "見積書",
        "予算",
        "予",
        "の",
        "会議 確認",
        "見積書 予算",
        "資料の",
        "について",
        "ab",
        "AB",
        "%",
        "_",
        "\"引用\"",
        "進捗 は",
        "存在しない",
        "確認 資料 予算",
        "予算 の 見積書",
        "ab 会議",
        "します 来週",
        "引用",
        "AB 確認です",
        // Several terms of every length together, repeated and in both orders.
        "見積書 予算 会議",
        "会議 見積書 予算",
        "予算 予算",
        "確認 について します",
        "はい ab 見積書",
        "Ab aB",
        "資料 %",
        // Two characters across word boundaries, with LIKE's special characters and a quote.
        "す来",
        "算会",
        "b%",
        "%_",
        "_\"",
        "\"引",
        "用\"",
        "のA",
        "B見",
        "すは",
    };
    // The date bounds of 10, 20, 30 and 400 days lie off the window bounds of 14, 90 and 365, so
    // filters cut through the middle of windows.
    SearchFilter none;
    SearchFilter recent;
    recent.from = latest.adding(-20 * day);
    SearchFilter older;
    older.to = latest.adding(-30 * day);
    SearchFilter between;
    between.from = latest.adding(-400 * day);
    between.to = latest.adding(-10 * day);
    SearchFilter sourceB;
    sourceB.sources = {"B"};
    SearchFilter meetings;
    meetings.kinds = {ConversationKind::meeting};
    SearchFilter nothing;
    nothing.matchesNothing = true;
    const std::pair<const char*, SearchFilter> filters[] = {
        {"none", none},       {"recent", recent},     {"older", older},     {"between", between},
        {"sourceB", sourceB}, {"meetings", meetings}, {"nothing", nothing},
    };
    struct Sizes {
        std::int64_t limit, hits;
        bool context;
    };
    // Besides an ample and a tight limit, the list covers no spoken lines with one conversation,
    // and no conversations at all.
    const Sizes sizes[] = {{100, 10, true}, {5, 2, true}, {1, 0, false}, {0, 10, true}};
    int nonEmpty = 0;
    // Every term read whole, and every term in more than three rows looked up in the row
    // ranges of the candidate conversations.
    for (const std::int64_t readWhole : {std::int64_t{5'000}, std::int64_t{3}})
        for (const char* query : queries)
            for (const auto& [filterName, filter] : filters)
                for (const auto& size : sizes) {
                    store.searchRowsReadWhole = readWhole;
                    SCOPED_TRACE(std::string(query) + " / " + filterName + " / " +
                                 std::to_string(size.limit) + "," + std::to_string(size.hits) +
                                 (size.context ? ",context" : "") + " / " +
                                 std::to_string(readWhole));
                    // The reference also reports how many windows the search should need. The
                    // store's counter keeps growing, so the difference around the call is
                    // compared, and a search that is right but reads more windows than necessary
                    // fails.
                    int windows = 0;
                    const auto expected = quillmere::testing::referenceSearch(
                        store, query, filter, size.limit, size.hits, size.context, &windows);
                    const auto before = store.searchWindowsRun.load();
                    const auto found =
                        store.search(query, filter, size.limit, size.hits, size.context);
                    EXPECT_EQ(found, expected);
                    EXPECT_EQ(store.searchWindowsRun.load() - before, windows);
                    nonEmpty += !found.empty();
                }
    // Guards against a comparison of empty with empty. There are 2 × 38 × 7 × 4 = 2128 searches;
    // the filter that matches nothing and the limit of 0 leave at most 2 × 38 × 6 × 3 = 1368 that
    // can find something.
    EXPECT_GT(nonEmpty, 1000);
}

TEST_F(StoreSearchTests, ShortTermsStopAtTheFirstWindowThatCompletesTheResult) {
    // One conversation a day for 500 days, every one holding the two-character term, and one
    // old conversation holding a rare one.
    store.db.transaction([&] {
        // Day 450 lies beyond the 365-day window, so the rare term is found by the last, unbounded
        // one. The common term is left in 499 conversations.
        for (int d = 0; d < 500; ++d) {
            auto c = addConversation(store, at(latest.adding(-d * day)));
            addLine(store, c, "apple", 0, 1, d == 450 ? "稟議の件" : "予算の件");
        }
    });
    struct Case {
        const char* name;
        const char* query;
        SearchFilter filter;
        std::int64_t limit;
        std::int64_t windows;
        std::size_t results;
    };
    SearchFilter fiveDays;
    fiveDays.from = latest.adding(-5 * day);
    SearchFilter to30;
    to30.to = latest.adding(-30 * day);
    // A window is added while the limit is not reached: 15 matches serve a limit of 10, 91 within
    // 90 days serve 50, and 366 within 365 days serve 200. For the filter ending 30 days back, the
    // first window is counted although it holds nothing, hence 2.
    const Case cases[] = {
        // 15 conversations in the 14-day window (the boundary one included).
        {"enough in 14 days", "予算", {}, 10, 1, 10},
        {"the 90-day window completes it", "予算", {}, 50, 2, 50},
        {"the 365-day window completes it", "予算", {}, 200, 3, 200},
        {"everything", "予算", {}, 1000, 4, 499},
        {"rare: every window", "稟議", {}, 100, 4, 1},
        {"the filter's own lower bound stops it", "稟議", fiveDays, 100, 1, 0},
        {"a filter ending before the window", "予算", to30, 10, 2, 10},
        {"a long term runs no window", "予算の件", {}, 10, 0, 10},
        {"a long and a short term", "件 予算の", {}, 10, 1, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = store.searchWindowsRun.load();
        EXPECT_EQ(store.search(c.query, c.filter, c.limit, 1, false).size(), c.results);
        EXPECT_EQ(store.searchWindowsRun.load() - before, c.windows);
    }
}

TEST_F(StoreSearchTests, WindowsPlaceStartsOnTheirBoundsAsTheDatabaseDoes) {
    // Starts on, just inside and just outside each window's bound.
    const double ages[] = {0,         14 * day,     14 * day - 0.5, 14 * day + 0.5,
                           90 * day,  90 * day + 1, 365 * day,      365 * day - 1,
                           1000 * day};
    store.db.transaction([&] {
        for (const double age : ages) {
            auto c = addConversation(store, at(latest.adding(-age)));
            addLine(store, c, "apple", 0, 1, "稟議の件");
        }
    });
    // These filter bounds coincide with window bounds. The start exactly 90 days back belongs to
    // the first filter, while the one exactly 14 days back is outside the second.
    SearchFilter from90;
    from90.from = latest.adding(-90 * day);
    SearchFilter to14;
    to14.to = latest.adding(-14 * day);
    // Three starts fall in the 14-day window: age 0, half a second inside the bound and the bound
    // itself. Without a filter, limits of 1 and 2 are met there, 4 needs the next window and 100
    // needs them all.
    for (const auto& filter : {SearchFilter{}, from90, to14})
        for (const std::int64_t limit : {1, 2, 4, 100}) {
            SCOPED_TRACE(limit);
            int windows = 0;
            const auto expected = quillmere::testing::referenceSearch(store, "稟議", filter, limit,
                                                                      10, true, &windows);
            const auto before = store.searchWindowsRun.load();
            EXPECT_EQ(store.search("稟議", filter, limit, 10, true), expected);
            EXPECT_EQ(store.searchWindowsRun.load() - before, windows);
        }
}

TEST_F(StoreSearchTests, ASearchAskedAgainCompilesNoStatementAgain) {
    seedLibrary(store);
    SearchFilter recent;
    recent.from = latest.adding(-20 * day);
    recent.sources = {"A"};
    // Every form: a long term, a short one (the pairs index and the windows), one character
    // (the scan), several together; read whole and looked up by range.
    const char* const queries[] = {"見積書", "予算", "予", "見積書 予算 会議"};
    for (const std::int64_t readWhole : {std::int64_t{5'000}, std::int64_t{3}})
        for (const auto& filter : {SearchFilter{}, recent})
            for (const char* query : queries) {
                SCOPED_TRACE(std::string(query) + " / " + std::to_string(readWhole));
                store.searchRowsReadWhole = readWhole;
                const auto first = store.search(query, filter, 100, 10, true);
                // The counter is read after the first search, which may compile what it needs. The
                // repeat must then find each of its statements ready, so a value written into the
                // SQL text instead of being bound can show up here.
                const auto compiled = store.db.statistics().compiled;
                EXPECT_EQ(store.search(query, filter, 100, 10, true), first);
                EXPECT_EQ(store.db.statistics().compiled, compiled);
            }
}

TEST_F(StoreSearchTests, MinutesWrittenPerEngineAreFound) {
    auto c = addConversation(store, at(latest));
    // The second conversation has minutes without the searched words, so a search that ignored the
    // text of the minutes would be noticed.
    auto other = addConversation(store, at(latest.adding(-day)));
    store.updateMinutes(c, "apple", std::string("決定事項: 来期の予算を承認"));
    store.updateMinutes(other, "apple", std::string("別の議題"));
    // Five, two and one characters: each length is looked up in its own way, and each has to see
    // minutes written after the conversation was added.
    for (const char* term : {"予算を承認", "予算", "承"}) {
        SCOPED_TRACE(term);
        const auto results = store.search(term, {}, 10, 10, true);
        ASSERT_EQ(ids(results), std::vector<std::int64_t>{c});
        ASSERT_EQ(results.front().hits.size(), 1u);
        EXPECT_EQ(results.front().hits[0].kind, HitKind::minutes);
        // The hit's text is the combined minutes of the engines, so the test asks that it contains
        // the passage and not that it equals it.
        EXPECT_NE(results.front().hits[0].text.find("来期の予算を承認"), std::string::npos);
    }
    // A second engine's minutes join the combined text; removing the first one's drops its
    // words from the search.
    store.updateMinutes(c, "whisper", std::string("次回までに見積書を用意"));
    EXPECT_EQ(find("見積書を用意"), std::vector<std::int64_t>{c});
    EXPECT_EQ(find("予算を承認"), std::vector<std::int64_t>{c});
    // Passing no text removes this engine's minutes. Both the long term and the single character
    // must stop matching, since leftovers in either place would still find the conversation, while
    // whisper's minutes stay searchable.
    store.updateMinutes(c, "apple", std::nullopt);
    EXPECT_TRUE(find("予算を承認").empty());
    EXPECT_TRUE(find("承").empty());
    EXPECT_EQ(find("見積書を用意"), std::vector<std::int64_t>{c});
}
