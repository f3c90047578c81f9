/*
 * Checks how many engines have delivered new minutes since an earlier state, and how that count
 * becomes a finished flag and a progress fraction.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereRecorder/MirrorMinutes.hpp"

namespace quillmere {
namespace {

TEST(MirrorMinutesTests, ArrivedEnginesAreThoseWithNewText) {
    const std::vector<std::string> engines{"apple", "whisper"};
    struct Case {
        std::string what;
        Store::MinutesByEngine earlier, current;
        std::size_t arrived;
    };
    // A text counts if its engine is in the list and had no text or a different one before. In
    // "both", apple goes from "a" to "b" and whisper is new, which gives 2.
    const Case cases[] = {
        {"nothing yet", {}, {}, 0},
        {"first engine's minutes", {}, {{"apple", "# 議事録"}}, 1},
        {"the same text made again", {{"apple", "# 議事録"}}, {{"apple", "# 議事録"}}, 0},
        {"changed text", {{"apple", "# 古い"}}, {{"apple", "# 新しい"}}, 1},
        {"both", {{"apple", "a"}}, {{"apple", "b"}, {"whisper", "c"}}, 2},
        {"an engine outside the list", {}, {{"other", "x"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MirrorMinutes::arrived(engines, c.earlier, c.current), c.arrived);
    }
}

TEST(MirrorMinutesTests, CompletenessAndProgress) {
    struct Case {
        std::size_t engines, arrived;
        bool complete;
        double fraction;
    };
    // With zero engines there is nothing to divide by: 0/0 is unfinished at 0, while 0/1 is
    // complete at 1.
    const Case cases[] = {
        {0, 0, false, 0}, {0, 1, true, 1},    {1, 0, false, 0},
        {1, 1, true, 1},  {2, 1, false, 0.5}, {2, 2, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.engines) + "/" + std::to_string(c.arrived));
        EXPECT_EQ(MirrorMinutes::complete(c.engines, c.arrived), c.complete);
        // Exact comparison works because 0, 0.5 and 1 have exact double values; a case such as 1
        // of 3 would need a tolerance.
        EXPECT_EQ(MirrorMinutes::fraction(c.engines, c.arrived), c.fraction);
    }
}

}  // namespace
}  // namespace quillmere
