/*
 * Checks the decision, made before Qt starts, whether a desktop program can reach a display
 * server. missingLine gets the environment and the X display check as functions, so the tables try
 * many setups without touching the real ones; it returns one line of text when the start should
 * stop and nothing otherwise. The last test calls the real check, xDisplayAnswers, against a
 * private X server.
 */
#include "QuillmereUI/Desktop/DesktopSession.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Support/VirtualDisplay.hpp"

namespace quillmere {
namespace {

TEST(DesktopSessionTests, OnlyAMissingDisplayServerStopsTheStart) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool missing;
    };
    // An empty variable counts as unset. QT_QPA_PLATFORM is read as a list separated by
    // semicolons, with options after a colon ignored, and one usable entry is enough:
    // "wayland;xcb" with only DISPLAY set may start. A named platform needs its own variable, so
    // "xcb" with only WAYLAND_DISPLAY is missing its server.
    const Case cases[] = {
        {{}, true},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true},
        {{{"DISPLAY", ":0"}}, false},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, false},
        {{{"QT_QPA_PLATFORM", "xcb"}}, true},
        {{{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{{"QT_QPA_PLATFORM", "xcb:nomitshm"}, {"DISPLAY", ":1"}}, false},
        {{{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}}, true},
        {{{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":0"}}, false},
        {{{"QT_QPA_PLATFORM", "wayland-egl"}, {"WAYLAND_DISPLAY", "w"}}, false},
        {{{"QT_QPA_PLATFORM", ""}}, true},
        // Platforms without a display server are Qt's to judge.
        {{{"QT_QPA_PLATFORM", "offscreen"}}, false},
        {{{"QT_QPA_PLATFORM", "minimal"}}, false},
        {{{"QT_QPA_PLATFORM", "xcb;offscreen"}}, false},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& [name, value] : c.environment)
            trace += name + "=" + value + " ";
        SCOPED_TRACE(trace);
        // Answers like getenv, with null for an unset variable, so unset and empty stay distinct
        // cases. The pointer refers into the case's own map, which outlives the call.
        const auto lookup = [&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        // Every X display named answers here; one that does not is the next test's.
        const auto line = DesktopSession::missingLine("quillmere", lookup,
                                                      [](const std::string&) { return true; });
        EXPECT_EQ(line.has_value(), c.missing);
        if (!line)
            continue;
        EXPECT_TRUE(line->starts_with("quillmere: ")) << *line;
        EXPECT_NE(line->find("DISPLAY"), std::string::npos) << *line;
        EXPECT_NE(line->find("WAYLAND_DISPLAY"), std::string::npos) << *line;
        EXPECT_EQ(line->find('\n'), std::string::npos) << "one line";
    }
}

TEST(DesktopSessionTests, AnXDisplayThatDoesNotAnswerStopsTheStartWhenQtWouldTryOnlyIt) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool asked;    // whether the display is tried before Qt starts
        bool stopped;  // when it does not answer
    };
    // The display is tried only when X is all that is left. "wayland;xcb" without a Wayland
    // display comes down to X and is tried; with WAYLAND_DISPLAY set the same list is left to Qt,
    // although the X display is dead.
    const Case cases[] = {
        {{{"DISPLAY", ":9999"}}, true, true},
        {{{"DISPLAY", ":9999"}, {"QT_QPA_PLATFORM", "xcb"}}, true, true},
        {{{"DISPLAY", ":9999"}, {"QT_QPA_PLATFORM", "xcb:nomitshm"}}, true, true},
        {{{"DISPLAY", ":9999"}, {"QT_QPA_PLATFORM", "wayland;xcb"}}, true, true},
        {{{"DISPLAY", ":9999"}, {"WAYLAND_DISPLAY", ""}}, true, true},
        // With a Wayland display to try, Qt's own choice decides.
        {{{"DISPLAY", ":9999"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false, false},
        {{{"DISPLAY", ":9999"}, {"WAYLAND_DISPLAY", "w"}, {"QT_QPA_PLATFORM", "wayland;xcb"}},
         false,
         false},
        // Not a display server, or none named: no display is opened.
        {{{"DISPLAY", ":9999"}, {"QT_QPA_PLATFORM", "offscreen"}}, false, false},
        {{}, false, true},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& [name, value] : c.environment)
            trace += name + "=" + value + " ";
        SCOPED_TRACE(trace);
        const auto lookup = [&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        // Records each name passed to the check, so the comparison below shows both whether it was
        // called and that it was called once, with DISPLAY unchanged.
        std::vector<std::string> tried;
        const auto line =
            DesktopSession::missingLine("quillmere-recorder", lookup, [&](const std::string& d) {
                tried.push_back(d);
                return false;
            });
        EXPECT_EQ(tried, c.asked ? std::vector<std::string>{":9999"} : std::vector<std::string>{});
        EXPECT_EQ(line.has_value(), c.stopped);
        // The empty environment also yields a line, but no display was tried there, so there is no
        // name to look for in it.
        if (!line || !c.asked)
            continue;
        EXPECT_TRUE(line->starts_with("quillmere-recorder: ")) << *line;
        EXPECT_NE(line->find("「:9999」"), std::string::npos) << *line;
        EXPECT_EQ(line->find('\n'), std::string::npos) << "one line";
    }
}

TEST(DesktopSessionTests, OnlyADisplayWithAServerAnswers) {
    // A display without a server and a malformed name both give a plain false. These checks come
    // before the skip because they need no Xvfb.
    EXPECT_FALSE(DesktopSession::xDisplayAnswers(testing::VirtualDisplay::absentName()));
    EXPECT_FALSE(DesktopSession::xDisplayAnswers("not a display"));
    if (!testing::VirtualDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    const testing::VirtualDisplay display;
    // An empty name means that the server did not start, and the check below would then say
    // nothing about a live display.
    ASSERT_FALSE(display.name().empty());
    EXPECT_TRUE(DesktopSession::xDisplayAnswers(display.name()));
}

}  // namespace
}  // namespace quillmere
