/*
 * Pins down how a stored list of string keys is read, written and cut to a limit. Text that is
 * absent or not an array of strings reads as an empty list instead of an error. Trimming joins old
 * and new keys, then drops the oldest ones whose file is gone. All calls are static and work on
 * plain values, so no folder or file is needed.
 */
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereRecorder/WatchedFolderKeys.hpp"

namespace quillmere {
namespace {

using Keys = std::vector<std::string>;

TEST(WatchedFolderKeysTests, DecodeTakesOnlyArraysOfStrings) {
    struct Case {
        std::optional<std::string> text;
        Keys expected;
    };
    const Case cases[] = {
        {R"(["a|1|2","b|3|4"])", {"a|1|2", "b|3|4"}},
        {"[]", {}},
        {std::nullopt, {}},
        {"", {}},
        {R"({"a":1})", {}},
        {R"(["a",1])", {}},
        {"[", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        EXPECT_EQ(WatchedFolderKeys::decode(c.text), c.expected);
    }
    EXPECT_EQ(WatchedFolderKeys::encode({"a|1|2", "b"}), R"(["a|1|2","b"])");
}

TEST(WatchedFolderKeysTests, TrimKeepsTheNewestAndEveryKeyOfAFileStillThere) {
    struct Case {
        std::string what;
        Keys sent, added;
        std::set<std::string> present;
        std::size_t limit;
        Keys expected;
    };
    // With x, a, b sent, c, d added and a limit of 3, five keys are two too many. x goes because
    // it is not in present; the four left stay although they exceed the limit.
    const Case cases[] = {
        {"under the limit nothing goes", {"a", "b"}, {"c"}, {}, 5, {"a", "b", "c"}},
        {"the oldest gone files go first", {"a", "b", "c"}, {"d"}, {}, 3, {"b", "c", "d"}},
        {"a file still there keeps its key", {"a", "b", "c"}, {"d"}, {"a"}, 3, {"a", "c", "d"}},
        {"more files there than the limit: all stay, gone ones make room",
         {"x", "a", "b"},
         {"c", "d"},
         {"a", "b", "c", "d"},
         3,
         {"a", "b", "c", "d"}},
        {"a repeated key keeps its newest place", {"a", "b"}, {"a"}, {}, 5, {"b", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WatchedFolderKeys::trimmed(c.sent, c.added, c.present, c.limit), c.expected);
    }
}

}  // namespace
}  // namespace quillmere
