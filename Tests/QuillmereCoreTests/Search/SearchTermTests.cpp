#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../Reference/ReferenceSearch.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;
using namespace std::string_literals;

// Search terms come from the user's typing or from a peer's request; a NUL byte among them must
// never break the statement the term is bound to.
TEST(SearchTermTests, ANulInsideATermIsSearchedNotAnError) {
    quillmere::testing::TempDir dir;
    Store store{AppPaths(dir.path())};
    auto c = quillmere::testing::addConversation(store, {});
    quillmere::testing::addLine(store, c, "apple", 0, 2, "予算の会議をしました");

    const std::string terms[] = {std::string("予算\0会議", 7), std::string("\"\0", 2),
                                 std::string("..\0", 3), std::string("\0", 1)};
    for (const auto& term : terms) {
        SCOPED_TRACE(term.size());
        for (bool shortTerm : {false, true})
            EXPECT_NO_THROW(store.search(term, {}, 10, 10, shortTerm));
    }
    EXPECT_EQ(store.search("予算", {}, 10, 10, false).size(), 1u);
}

// One rule for both searches: a term ends at its NUL. The plain reference search and the
// library's search then ask the same question of every term, whatever its length.
TEST(SearchTermTests, ATermEndsAtItsNulInTheSearchAndInTheReference) {
    quillmere::testing::TempDir dir;
    Store store{AppPaths(dir.path())};
    quillmere::testing::ConversationRow first;
    first.title = "予算会議";
    const auto budget = quillmere::testing::addConversation(store, first);
    quillmere::testing::addLine(store, budget, "apple", 0, 2, "abcの話をしました");
    quillmere::testing::ConversationRow second;
    second.startedAt = first.startedAt.adding(-600);
    const auto other = quillmere::testing::addConversation(store, second);
    quillmere::testing::addLine(store, other, "apple", 0, 2, "abdと会議");

    using Ids = std::vector<std::int64_t>;
    struct Case {
        std::string query;
        std::vector<std::string> terms;
        Ids found;
    };
    const Case cases[] = {
        {"abc\0"s, {"abc"}, {budget}},
        {"abc\0xyz"s, {"abc"}, {budget}},
        {"ab\0c"s, {"ab"}, {budget, other}},
        {"a\0"s, {"a"}, {budget, other}},
        {"\0abc"s, {}, {}},
        {"\0"s, {}, {}},
        {"会議\0予算 abd"s, {"会議", "abd"}, {other}},
        {"\"\0\" 予算"s, {"\"", "予算"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.query));
        EXPECT_EQ(Store::terms(c.query), c.terms);
        for (const bool context : {false, true}) {
            const auto found = store.search(c.query, {}, 10, 10, context);
            Ids ids;
            for (const auto& r : found)
                ids.push_back(r.conversation.id);
            EXPECT_EQ(ids, c.found);
            EXPECT_EQ(found,
                      quillmere::testing::referenceSearch(store, c.query, {}, 10, 10, context));
        }
    }
}
