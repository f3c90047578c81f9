#include <string>

#include <gtest/gtest.h>

#include "QuillmereCore/Store.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;

// Search terms come from the user's typing or from a peer's request; a NUL byte among them must
// be searched for like any other character, never break the statement the term is bound to.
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
