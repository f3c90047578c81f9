#include "QuillmereUI/Desktop/DesktopSession.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quillmere {
namespace {

TEST(DesktopSessionTests, OnlyAMissingDisplayServerStopsTheStart) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool missing;
    };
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
        const auto lookup = [&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        const auto line = DesktopSession::missingLine("quillmere", lookup);
        EXPECT_EQ(line.has_value(), c.missing);
        if (!line)
            continue;
        EXPECT_TRUE(line->starts_with("quillmere: ")) << *line;
        EXPECT_NE(line->find("DISPLAY"), std::string::npos) << *line;
        EXPECT_NE(line->find("WAYLAND_DISPLAY"), std::string::npos) << *line;
        EXPECT_EQ(line->find('\n'), std::string::npos) << "one line";
    }
}

}  // namespace
}  // namespace quillmere
