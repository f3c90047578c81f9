/*
 * Checks how raw screen data becomes the snapshot that decides whether somebody is presenting.
 * Most tests fill a `ScreenData` by hand and pass it to `PresentationProbe::snapshot`, which needs
 * no display server. The last two go through `XcbScreenReader`, once with no server behind the
 * name and once against Xvfb, where the test itself publishes the window properties. Two tests
 * also hand the result to `PresentationCheck::reason` to show that the snapshot is enough to
 * recognise a slideshow.
 */
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <gtest/gtest.h>

#include "QuillmereRecorder/Platform/XcbScreenReader.hpp"
#include "QuillmereRecorder/PresentationProbe.hpp"
#include "Support/TempDir.hpp"
#include "Support/VirtualDisplay.hpp"

namespace quillmere {
namespace {

using PresentationProbe::ClientWindow;
using PresentationProbe::Crtc;
using PresentationProbe::ScreenData;
using Rect = PresentationCheck::Rect;

const std::string impress = "libreoffice-impress";
const std::string powerPoint = "com.microsoft.Powerpoint";

// Leaves `hidden` and `fullscreen` at their defaults; a test that needs either sets it afterwards.
// No value for the class or the bounds stands for a property that could not be read.
ClientWindow window(std::optional<std::string> windowClass, std::optional<Rect> bounds,
                    bool viewable = true) {
    ClientWindow w;
    w.windowClass = std::move(windowClass);
    w.bounds = bounds;
    w.viewable = viewable;
    return w;
}

TEST(PresentationProbeTests, DisplaysAndMirroring) {
    struct Case {
        const char* what;
        // Position, size and number of outputs make up a CRTC here. No value means the list could
        // not be read, an empty vector that it was read and held nothing; both give no displays
        // and no mirroring.
        std::optional<std::vector<Crtc>> crtcs;
        std::vector<Rect> displays;
        bool mirroring;
    };
    // Mirroring has two forms: one CRTC feeding two outputs, which still counts as one display,
    // and two CRTCs over the same rectangle, which stay two displays. CRTCs without outputs are
    // dropped before the comparison: the case with two 1280x800 areas at 0,0 has outputs 1 and 0,
    // so one display is left and nothing is mirrored.
    const Case cases[] = {
        {"RandR unreadable", std::nullopt, {}, false},
        {"no CRTC", std::vector<Crtc>{}, {}, false},
        {"one display", std::vector<Crtc>{{0, 0, 1920, 1080, 1}}, {{0, 0, 1920, 1080}}, false},
        {"an extended display",
         std::vector<Crtc>{{0, 0, 1920, 1080, 1}, {1920, 0, 1280, 1024, 1}},
         {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}},
         false},
        {"one CRTC cloned onto two outputs",
         std::vector<Crtc>{{0, 0, 1920, 1080, 2}},
         {{0, 0, 1920, 1080}},
         true},
        {"two CRTCs over the same area",
         std::vector<Crtc>{{0, 0, 1920, 1080, 1}, {0, 0, 1920, 1080, 1}},
         {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
         true},
        {"a CRTC that shows nothing is no display",
         std::vector<Crtc>{{0, 0, 0, 0, 0}, {0, 0, 1280, 800, 1}, {0, 0, 1280, 800, 0}},
         {{0, 0, 1280, 800}},
         false},
        {"negative positions keep their place",
         std::vector<Crtc>{{-1280, -200, 1280, 800, 1}, {0, 0, 1920, 1080, 1}},
         {{-1280, -200, 1280, 800}, {0, 0, 1920, 1080}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScreenData data;
        data.crtcs = c.crtcs;
        const auto snapshot = PresentationProbe::snapshot(data);
        EXPECT_EQ(snapshot.displays, c.displays);
        EXPECT_EQ(snapshot.mirroring, c.mirroring);
    }
}

TEST(PresentationProbeTests, FrontmostApplicationAndFullScreen) {
    struct Case {
        const char* what;
        std::optional<ClientWindow> active;
        std::optional<std::string> app;
        bool hidesMenuBar;
    };
    // No bounds are given on purpose: the menu bar counts as hidden because of the full-screen
    // flag, not because the window's size matches a display.
    ClientWindow fullScreen = window(impress, std::nullopt);
    fullScreen.fullscreen = true;
    ClientWindow ordinary = window("firefox", std::nullopt);
    const Case cases[] = {
        {"no active window", std::nullopt, std::nullopt, false},
        {"an active window without a class", window(std::nullopt, std::nullopt), std::nullopt,
         false},
        {"an ordinary window", ordinary, "firefox", false},
        {"a full-screen window", fullScreen, impress, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScreenData data;
        data.active = c.active;
        const auto snapshot = PresentationProbe::snapshot(data);
        EXPECT_EQ(snapshot.frontmostApp, c.app);
        EXPECT_EQ(snapshot.frontmostHidesMenuBar, c.hidesMenuBar);
    }
}

TEST(PresentationProbeTests, WindowsOfPresentationApplicationsFrontToBack) {
    ClientWindow minimised = window(impress, Rect{5, 5, 10, 10});
    minimised.hidden = true;
    ScreenData data;
    // Stacking order runs from back to front, while the snapshot lists the front window first. Of
    // these six windows two survive: the other four drop out for their class, for being unmapped,
    // for being hidden and for having no bounds. The slideshow, last here, therefore comes first
    // in the result and the document second.
    data.stacking = {
        window(impress, Rect{100, 100, 800, 600}),       // the document, at the back
        window("xterm", Rect{0, 0, 1920, 1080}),         // not a presentation program
        window(impress, Rect{0, 0, 1920, 1080}, false),  // unmapped
        minimised,
        window(impress, std::nullopt),               // bounds could not be read
        window(powerPoint, Rect{0, 0, 1920, 1080}),  // the slideshow, in front
    };
    const auto snapshot = PresentationProbe::snapshot(data);
    EXPECT_EQ(snapshot.windows,
              (std::vector<PresentationCheck::Window>{{powerPoint, {0, 0, 1920, 1080}},
                                                      {impress, {100, 100, 800, 600}}}));
    // Nothing else was known: the rest stays at the empty snapshot's values.
    EXPECT_FALSE(snapshot.mirroring);
    EXPECT_FALSE(snapshot.frontmostApp);
    EXPECT_TRUE(snapshot.displays.empty());
}

TEST(PresentationProbeTests, UnreadableDisplaysLeaveTheRestOfTheSnapshot) {
    // `crtcs` is left unset, as when RandR cannot be read. The frontmost application and the
    // window list come from `active` and `stacking`, so a failure in one source must not empty the
    // others.
    ScreenData data;
    ClientWindow show = window(impress, Rect{0, 0, 1280, 800});
    show.fullscreen = true;
    data.active = show;
    // The same window has to be entered twice, because the active window and the stacking list are
    // separate inputs and neither is derived from the other.
    data.stacking = {show};
    const auto snapshot = PresentationProbe::snapshot(data);
    EXPECT_TRUE(snapshot.displays.empty());
    EXPECT_EQ(snapshot.frontmostApp, impress);
    EXPECT_TRUE(snapshot.frontmostHidesMenuBar);
    EXPECT_EQ(snapshot.windows.size(), 1u);
    // The impress show in front with the menu bar hidden counts as presenting.
    EXPECT_EQ(PresentationCheck::reason(snapshot), PresentationCheck::Reason::slideshow(impress));
}

TEST(PresentationProbeTests, WithoutADisplayServerTheSnapshotIsEmpty) {
    // A failed connection must not throw or leave half-filled data: the result has to equal a
    // default-constructed snapshot.
    XcbScreenReader reader(std::string(":quillmere-none"));
    EXPECT_EQ(PresentationProbe::snapshot(reader), PresentationCheck::Snapshot());
}

// `length` counts items of `format` bits, not bytes: three window ids at format 32 are passed as
// 3, a class text at format 8 as its number of bytes. The request is only queued, so an error
// would not show up here.
void setProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                 std::uint8_t format, const void* data, std::uint32_t length) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, type, format, length, data);
}

TEST(PresentationProbeTests, SnapshotOfAFullScreenShowUnderXvfb) {
    // A developer's machine without Xvfb skips the test, but with CI set to "true" the absence is
    // a failure, so that the only test against a real X server cannot drop out unnoticed.
    if (!testing::VirtualDisplay::available()) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true")
            FAIL() << "Xvfb is installed by the setup script but missing here";
        GTEST_SKIP() << "Xvfb is not installed";
    }
    // The screen size has to agree with the 1280x800 show window and with the display expected
    // below.
    testing::VirtualDisplay display(std::chrono::seconds(120), "1280x800x24");
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    // The developer's own session may run on Wayland, and then the reader would report displays
    // only, as the end of this test shows. Both variables are therefore overridden before the
    // first snapshot.
    testing::ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
    testing::ScopedEnv session("XDG_SESSION_TYPE", nullptr);

    // The test plays the window manager: it sets what a real one publishes on the root.
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display.name().c_str(), &screenNumber);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_ewmh_connection_t ewmh{};
    // The `_NET_...` members used below are atoms that the server hands out. They are valid only
    // after these replies have arrived, so this has to come before any property is set.
    ASSERT_TRUE(xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr));
    // The border is 0 and no window manager runs that could move or reparent the window, so the
    // bounds read back are the ones asked for. Mapping matters too, since unmapped windows are
    // left out of the snapshot.
    auto makeWindow = [&](std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                          const char* wmClass, std::size_t classLength) {
        const xcb_window_t id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, x, y, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        setProperty(c, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wmClass,
                    static_cast<std::uint32_t>(classLength));
        xcb_map_window(c, id);
        return id;
    };
    // WM_CLASS holds two strings, instance and class, each ended by a NUL. `sizeof` counts both
    // NULs, giving 5 + 1 + 5 + 1 = 12 bytes for the terminal, where `strlen` would stop after 5
    // and lose the class. The snapshot is expected to name the second string.
    const char terminalClass[] = "xterm\0XTerm";
    const char impressClass[] = "libreoffice\0libreoffice-impress";
    const xcb_window_t terminal = makeWindow(10, 20, 300, 200, terminalClass, sizeof terminalClass);
    const xcb_window_t document = makeWindow(40, 30, 640, 480, impressClass, sizeof impressClass);
    const xcb_window_t show = makeWindow(0, 0, 1280, 800, impressClass, sizeof impressClass);
    const xcb_atom_t fullscreen = ewmh._NET_WM_STATE_FULLSCREEN;
    setProperty(c, show, ewmh._NET_WM_STATE, XCB_ATOM_ATOM, 32, &fullscreen, 1);
    // Back to front, as EWMH defines this list. The terminal lies between the two impress windows
    // and must be missing from the result without disturbing their order.
    const xcb_window_t stacking[] = {document, terminal, show};
    setProperty(c, screen->root, ewmh._NET_CLIENT_LIST_STACKING, XCB_ATOM_WINDOW, 32, stacking, 3);
    setProperty(c, screen->root, ewmh._NET_ACTIVE_WINDOW, XCB_ATOM_WINDOW, 32, &show, 1);
    // Waiting for any reply sends the queued requests and proves that the server has handled them,
    // since it works through one connection in order. Without this round trip the reader, on its
    // own connection, could look before the properties are set. The reply belongs to the caller,
    // hence the `free`.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    XcbScreenReader reader(display.name());
    const auto snapshot = PresentationProbe::snapshot(reader);
    EXPECT_EQ(snapshot.displays, (std::vector<Rect>{{0, 0, 1280, 800}}));
    EXPECT_FALSE(snapshot.mirroring);
    EXPECT_EQ(snapshot.frontmostApp, "libreoffice-impress");
    EXPECT_TRUE(snapshot.frontmostHidesMenuBar);
    EXPECT_EQ(snapshot.windows, (std::vector<PresentationCheck::Window>{
                                    {"libreoffice-impress", {0, 0, 1280, 800}},
                                    {"libreoffice-impress", {40, 30, 640, 480}}}));
    EXPECT_TRUE(PresentationCheck::reason(snapshot));

    // On a Wayland session the X windows are not the whole screen: displays only.
    {
        // The same reader is used again, so the session type has to be looked up at each snapshot
        // and not remembered from the first. The X windows still exist; they are ignored, not
        // gone.
        testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        const auto displaysOnly = PresentationProbe::snapshot(reader);
        EXPECT_EQ(displaysOnly.displays, snapshot.displays);
        EXPECT_FALSE(displaysOnly.frontmostApp);
        EXPECT_TRUE(displaysOnly.windows.empty());
    }
    // Releases what the EWMH structure allocated; the connection itself is closed separately.
    xcb_ewmh_connection_wipe(&ewmh);
    xcb_disconnect(c);
}

}  // namespace
}  // namespace quillmere
