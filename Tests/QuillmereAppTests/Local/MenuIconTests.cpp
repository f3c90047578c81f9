/*
 * Checks that menuIcon ranks the app's conditions in a fixed order: trouble first, then an active
 * recording, then processing, then the idle bubble. One table of inputs runs through a single
 * loop, and the rows where two conditions hold at once are the ones that pin the ranking.
 */
#include <gtest/gtest.h>

#include "QuillmereApp/MenuIcon.hpp"

namespace quillmere {
namespace {

using State = LocalRecording::State;
using Recording = MenuIconInputs::Recording;

TEST(MenuIconTests, TheFirstRuleThatHoldsPicksTheSymbol) {
    struct Case {
        const char* name;
        MenuIconInputs inputs;
        std::string_view icon;
    };
    // Recording while processing gives record.circle, so recording outranks processing. A paused
    // recording does not count as active, so paused with processing falls through to
    // text.bubble.fill. A denied microphone shows the triangle even when stopped.
    const Case cases[] = {
        {"idle", {}, "text.bubble"},
        {"no recording, processing", {false, std::nullopt, true}, "text.bubble.fill"},
        {"stopped, idle", {false, Recording{}, false}, "text.bubble"},
        {"paused, processing", {false, Recording{State::paused}, true}, "text.bubble.fill"},
        {"recording", {false, Recording{State::recording}, false}, "record.circle"},
        {"recording while processing", {false, Recording{State::recording}, true}, "record.circle"},
        {"start-up error", {true, std::nullopt, false}, "exclamationmark.triangle"},
        {"start-up error while recording",
         {true, Recording{State::recording}, true},
         "exclamationmark.triangle"},
        {"silent microphone while recording",
         {false, Recording{State::recording, false, true, false}, false},
         "exclamationmark.triangle"},
        {"microphone denied",
         {false, Recording{State::stopped, true, false, false}, false},
         "exclamationmark.triangle"},
        {"recording error while paused",
         {false, Recording{State::paused, false, false, true}, true},
         "exclamationmark.triangle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(menuIcon(c.inputs), c.icon);
    }
}

}  // namespace
}  // namespace quillmere
