// The desktop's X tray followed on a private X server, where the test plays the panel: it takes
// the tray's selection, announces it as a tray manager does, and ends it by closing its window.

#include "QuillmereUI/Desktop/DesktopTrayWatch.hpp"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <xcb/xcb.h>

#include "Support/QtWait.hpp"
#include "Support/VirtualDisplay.hpp"

namespace quillmere {
namespace {

using testing::pumpEventsUntil;

/// A panel's tray on the display: the owner of `_NET_SYSTEM_TRAY_S0` while it lives.
class FakeTrayManager {
public:
    explicit FakeTrayManager(const std::string& display) {
        int screenNumber = 0;
        c_ = xcb_connect(display.c_str(), &screenNumber);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        selection_ = atom("_NET_SYSTEM_TRAY_S0");
        manager_ = atom("MANAGER");
    }
    FakeTrayManager(const FakeTrayManager&) = delete;
    FakeTrayManager& operator=(const FakeTrayManager&) = delete;
    ~FakeTrayManager() { xcb_disconnect(c_); }

    bool connected() const { return !xcb_connection_has_error(c_); }

    /// Takes the selection with a new window and tells the root window's listeners.
    void start() {
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(c_, window_, selection_, XCB_CURRENT_TIME);
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = root_;
        message.type = manager_;
        message.data.data32[0] = XCB_CURRENT_TIME;  // checked: the message holds five
        message.data.data32[1] = selection_;        // checked: the message holds five
        message.data.data32[2] = window_;           // checked: the message holds five
        char event[32] = {};
        std::memcpy(event, &message, sizeof message);
        xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY, event);
        xcb_flush(c_);
    }

    /// The panel goes: its window, and with it the selection.
    void stop() {
        xcb_destroy_window(c_, window_);
        xcb_flush(c_);
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_atom_t manager_ = XCB_ATOM_NONE;
};

DesktopTrayWatch::Options onDisplay(const std::string& display) {
    DesktopTrayWatch::Options options;
    options.watchX = true;
    options.display = display;
    options.watchBus = false;
    options.iconsShown = [] { return true; };
    return options;
}

#define REQUIRE_XVFB()                                                                             \
    do {                                                                                           \
        if (!testing::VirtualDisplay::available()) {                                               \
            const char* ci = std::getenv("CI");                                                    \
            if (ci && std::string(ci) == "true")                                                   \
                FAIL() << "Xvfb is installed by the setup script but missing here";                \
            GTEST_SKIP() << "Xvfb is not installed";                                               \
        }                                                                                          \
    } while (false)

TEST(DesktopTrayWatchTests, ATrayThatStartsLaterIsSeenAndSoIsItsEnd) {
    REQUIRE_XVFB();
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    FakeTrayManager panel(display.name());
    ASSERT_TRUE(panel.connected());

    DesktopTrayWatch watch(onDisplay(display.name()));
    QSignalSpy changes(&watch, &TrayWatch::availabilityChanged);
    EXPECT_FALSE(watch.available());

    panel.start();
    ASSERT_TRUE(pumpEventsUntil([&] { return watch.available(); }));
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes.at(0).at(0).toBool(), true);  // checked: the signal has one argument

    panel.stop();
    ASSERT_TRUE(pumpEventsUntil([&] { return !watch.available(); }));
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes.at(1).at(0).toBool(), false);  // checked: the signal has one argument

    // A restarted panel brings it back.
    panel.start();
    EXPECT_TRUE(pumpEventsUntil([&] { return watch.available(); }));
    EXPECT_EQ(changes.size(), 3);
}

TEST(DesktopTrayWatchTests, ATrayThatIsThereAlreadyCountsAtOnce) {
    REQUIRE_XVFB();
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    FakeTrayManager panel(display.name());
    ASSERT_TRUE(panel.connected());
    panel.start();

    DesktopTrayWatch watch(onDisplay(display.name()));
    EXPECT_TRUE(watch.available());
    EXPECT_TRUE(watch.xTray());
    EXPECT_FALSE(watch.busTray());

    // Without a way to show icons there, a tray is no tray to the application.
    auto options = onDisplay(display.name());
    options.iconsShown = [] { return false; };
    DesktopTrayWatch withoutIcons(options);
    EXPECT_TRUE(withoutIcons.xTray());
    EXPECT_FALSE(withoutIcons.available());
}

TEST(DesktopTrayWatchTests, WithoutADisplayOrABusThereIsNoTray) {
    DesktopTrayWatch::Options options;
    options.watchX = true;
    options.display = ":no-such-display";
    options.watchBus = false;
    options.iconsShown = [] { return true; };
    DesktopTrayWatch watch(options);
    EXPECT_FALSE(watch.available());
    EXPECT_FALSE(watch.xTray());
}

}  // namespace
}  // namespace quillmere
