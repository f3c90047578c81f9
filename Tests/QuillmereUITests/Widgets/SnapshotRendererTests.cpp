/*
 * Checks how the snapshot settings are read from text: the picture request, the click points and
 * the wait after a click. The parsers are called directly with table values, and one test goes
 * through the environment variable itself. Bad input gives no request, a skipped point or the
 * default wait.
 */
#include "QuillmereUI/Widgets/SnapshotRenderer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using Request = SnapshotRenderer::Request;
using testing::ScopedEnv;

// Colons at the start are skipped and the next one splits, so the output may hold colons itself:
// "a:b:c" gives "a" and "b:c". Both halves must be non-empty, which is why ":leading" gives
// nothing.
TEST(SnapshotRendererTests, RequestIsNameColonOutput) {
    struct Case {
        const char* value;
        std::optional<Request> request;
    };
    const Case cases[] = {
        {"list:/tmp/list.png", Request{"list", "/tmp/list.png"}},
        {"nocolon", std::nullopt},
        {"trailing:", std::nullopt},
        {":leading", std::nullopt},
        {"a:b:c", Request{"a", "b:c"}},
        {":a:b", Request{"a", "b"}},
        {"::a:b", Request{"a", "b"}},
        {"", std::nullopt},
        {":", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(SnapshotRenderer::parseRequest(c.value), c.request);
    }
}

// The inner blocks end one ScopedEnv before the next begins, so the settings do not overlap.
TEST(SnapshotRendererTests, RequestComesFromTheEnvironment) {
    {
        ScopedEnv unset("QUILLMERE_SNAPSHOT", nullptr);
        EXPECT_FALSE(SnapshotRenderer::request());
    }
    {
        ScopedEnv empty("QUILLMERE_SNAPSHOT", "");
        EXPECT_FALSE(SnapshotRenderer::request());
    }
    ScopedEnv set("QUILLMERE_SNAPSHOT", "detail:out.png");
    EXPECT_EQ(SnapshotRenderer::request(), (Request{"detail", "out.png"}));
}

// A piece counts when exactly two numbers are left after dropping its unusable parts: "10,x,20" is
// a point, while "1,2,3" and "10" are not. The value 1e300 is finite but still refused.
TEST(SnapshotRendererTests, ClickPointsSkipMalformedPieces) {
    struct Case {
        const char* value;
        std::vector<QPointF> points;
    };
    const Case cases[] = {
        {"120,40;300 , 200;word;1,2,3", {{120, 40}, {300, 200}}},
        {"", {}},
        {";;10,10;;", {{10, 10}}},
        {"10,,20", {{10, 20}}},   // empty parts are dropped
        {"10,x,20", {{10, 20}}},  // parts that are not numbers too
        {"10", {}},
        {"1.5,2.25", {{1.5, 2.25}}},
        {"-5,7", {{-5, 7}}},
        {"10,\n20", {}},  // line breaks are not trimmed
        {"\t10 ,  20\t", {{10, 20}}},
        {"inf,10;nan,5;1e300,2;3,4", {{3, 4}}},  // not a usable place
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(SnapshotRenderer::parseClicks(c.value), c.points);
    }
}

// Zero is a valid wait and not a missing one. A space on either side of the number is enough to
// bring the default back.
TEST(SnapshotRendererTests, ClickWaitFallsBackToOneAndAHalfSeconds) {
    struct Case {
        const char* value;
        double seconds;
    };
    const Case cases[] = {
        {nullptr, 1.5}, {"0.2", 0.2}, {" 0.2", 1.5}, {"0.2 ", 1.5}, {"abc", 1.5}, {"0", 0},
        {"3", 3},       {"inf", 1.5}, {"nan", 1.5},  {"-1", 1.5},   {"", 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_DOUBLE_EQ(SnapshotRenderer::clickWait(c.value), c.seconds);
    }
}

}  // namespace
}  // namespace quillmere
