/*
 * Reads the displays and the top-level windows from an X server in one pass over a fresh
 * connection. Requests are sent in batches and their cookies kept, then the replies are collected
 * in the same order, which saves a round trip for each window. The displays come first; the window
 * part follows only outside Wayland and when the EWMH atoms can be had. Windows are first
 * classified by class and state, and only those of the wanted applications are then asked for
 * their place. A failure on the way returns what was gathered so far.
 */
#include "QuillmereRecorder/Platform/XcbScreenReader.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

namespace quillmere {

namespace {

struct ConnectionClose {
    void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionClose>;

// xcb hands replies out as `malloc` memory that the caller must free; a null reply is not passed
// to the deleter.
struct Free {
    void operator()(void* reply) const noexcept { std::free(reply); }
};
template <class T> using Reply = std::unique_ptr<T, Free>;

// None means that RandR could not be read, while an empty list means that it answered and no CRTC
// is in use.
std::optional<std::vector<PresentationProbe::Crtc>> crtcsOf(xcb_connection_t* c,
                                                            xcb_window_t root) {
    const Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
    // The "current" resources request below came with RandR 1.3: an answer of 1.2 stops here, 1.3
    // goes on. It returns what the server already knows instead of probing the outputs anew, which
    // can be slow.
    if (!version || (version->major_version == 1 && version->minor_version < 3))
        return std::nullopt;
    const Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!resources)
        return std::nullopt;
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    const xcb_randr_crtc_t* ids = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    // All CRTC requests are queued before the first reply is awaited.
    std::vector<xcb_randr_get_crtc_info_cookie_t> cookies;
    for (int i = 0; i < count; ++i)
        cookies.push_back(xcb_randr_get_crtc_info(c, ids[i], resources->config_timestamp));
    std::vector<PresentationProbe::Crtc> crtcs;
    for (const auto& cookie : cookies) {
        const Reply<xcb_randr_get_crtc_info_reply_t> info(
            xcb_randr_get_crtc_info_reply(c, cookie, nullptr));
        // A CRTC without a mode shows nothing. One whose reply failed is left out without giving
        // up the others.
        if (!info || info->mode == XCB_NONE)
            continue;
        crtcs.push_back({info->x, info->y, info->width, info->height,
                         static_cast<std::size_t>(info->num_outputs)});
    }
    return crtcs;
}

// For "editor\0Editor\0" the first NUL is at 6, the rest starts at 7 and is cut at the next NUL,
// which gives "Editor". An unset property has format 0 and gives none, as do a value without a NUL
// and an empty class.
std::optional<std::string> classOf(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply || reply->format != 8)
        return std::nullopt;
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const std::string value(bytes,
                            static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    // "instance\0class\0": the class names the application.
    const auto end = value.find('\0');
    if (end == std::string::npos)
        return std::nullopt;
    std::string windowClass = value.substr(end + 1);
    if (const auto nul = windowClass.find('\0'); nul != std::string::npos)
        windowClass.resize(nul);
    if (windowClass.empty())
        return std::nullopt;
    return windowClass;
}

// The requests in flight for one window. Its cookies must be redeemed on the connection that sent
// them.
struct Pending {
    xcb_window_t window;
    xcb_get_property_cookie_t windowClass;
    xcb_get_property_cookie_t state;
};

// Only sends; `answer` collects. The length 256 counts units of four bytes, so up to 1024 bytes of
// the class property are read.
Pending ask(xcb_ewmh_connection_t& ewmh, xcb_window_t window) {
    xcb_connection_t* c = ewmh.connection;
    return {window, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
            xcb_ewmh_get_wm_state(&ewmh, window)};
}

// Fills in class and state only: `viewable` and `bounds` keep their defaults until `placeWindows`
// sets them. When the state cannot be read, both flags stay false.
PresentationProbe::ClientWindow answer(xcb_ewmh_connection_t& ewmh, const Pending& pending) {
    PresentationProbe::ClientWindow window;
    window.windowClass = classOf(ewmh.connection, pending.windowClass);
    xcb_ewmh_get_atoms_reply_t states;
    if (xcb_ewmh_get_wm_state_reply(&ewmh, pending.state, &states, nullptr)) {
        for (std::uint32_t i = 0; i < states.atoms_len; ++i) {
            window.fullscreen |= states.atoms[i] == ewmh._NET_WM_STATE_FULLSCREEN;
            window.hidden |= states.atoms[i] == ewmh._NET_WM_STATE_HIDDEN;
        }
        xcb_ewmh_get_atoms_reply_wipe(&states);
    }
    return window;
}

/// Map state and root-relative bounds of the windows of presentation applications only.
void placeWindows(xcb_connection_t* c, xcb_window_t root, const std::vector<xcb_window_t>& ids,
                  std::vector<PresentationProbe::ClientWindow>& windows,
                  const std::set<std::string>& apps) {
    // `index` points into `windows`, and `ids` must run parallel to it: entry i of both is the
    // same window.
    struct Asked {
        std::size_t index;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
    };
    std::vector<Asked> asked;
    for (std::size_t i = 0; i < windows.size(); ++i)
        if (windows[i].windowClass && apps.contains(*windows[i].windowClass))
            asked.push_back({i, xcb_get_window_attributes(c, ids[i]), xcb_get_geometry(c, ids[i]),
                             xcb_translate_coordinates(c, ids[i], root, 0, 0)});
    for (const auto& a : asked) {
        const Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, a.attributes, nullptr));
        const Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, a.geometry, nullptr));
        const Reply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(c, a.origin, nullptr));
        auto& window = windows[a.index];
        window.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        // The position comes from the translation, because the geometry's own x and y are relative
        // to the parent, often the window manager's frame. With borders aside, a client at (2, 30)
        // in a frame at (100, 50) lands at (102, 80). If either reply is missing, the bounds stay
        // unset.
        if (geometry && origin)
            window.bounds = PresentationCheck::Rect{
                static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
    }
}

}  // namespace

XcbScreenReader::XcbScreenReader(std::optional<std::string> display)
    : display_(std::move(display)) {}

// An empty $WAYLAND_DISPLAY counts as unset.
bool XcbScreenReader::waylandSession() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    return (wayland && *wayland) || (session && std::strcmp(session, "wayland") == 0);
}

PresentationProbe::ScreenData XcbScreenReader::read(const std::set<std::string>& apps) {
    PresentationProbe::ScreenData data;
    int screenNumber = 0;
    // xcb returns a connection object even when connecting fails, so the error has to be asked for
    // separately. `screenNumber` is filled from the display name: ":0.1" gives 1.
    const Connection connection(xcb_connect(display_ ? display_->c_str() : nullptr, &screenNumber));
    xcb_connection_t* c = connection.get();
    if (xcb_connection_has_error(c))
        return data;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen with that number; if the list ends before it, `rem` is 0 and the empty
    // data is returned.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem)
        return data;
    const xcb_window_t root = screens.data->root;
    // Read before the Wayland check, since the displays are wanted on both kinds of session.
    data.crtcs = crtcsOf(c, root);
    if (waylandSession())
        return data;

    xcb_ewmh_connection_t ewmh{};
    if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr))
        return data;
    // No active window and a failed request are treated alike.
    xcb_window_t active = XCB_NONE;
    if (!xcb_ewmh_get_active_window_reply(&ewmh, xcb_ewmh_get_active_window(&ewmh, screenNumber),
                                          &active, nullptr))
        active = XCB_NONE;
    std::vector<xcb_window_t> ids;
    xcb_ewmh_get_windows_reply_t list;
    if (xcb_ewmh_get_client_list_stacking_reply(
            &ewmh, xcb_ewmh_get_client_list_stacking(&ewmh, screenNumber), &list, nullptr)) {
        ids.assign(list.windows, list.windows + list.windows_len);
        xcb_ewmh_get_windows_reply_wipe(&list);
    }
    // All requests go out before the first reply is awaited: one round trip for the lot.
    std::vector<Pending> pending;
    for (const auto id : ids)
        pending.push_back(ask(ewmh, id));
    // The active window is asked for by itself, whether or not the stacking list holds it, in the
    // same batch as the rest. It does not pass through `placeWindows`, so its bounds stay unset.
    std::optional<Pending> activePending;
    if (active != XCB_NONE)
        activePending = ask(ewmh, active);
    // Keeps the order of `ids`, on which `placeWindows` relies.
    for (const auto& p : pending)
        data.stacking.push_back(answer(ewmh, p));
    if (activePending)
        data.active = answer(ewmh, *activePending);
    placeWindows(c, root, ids, data.stacking, apps);
    // Frees what the EWMH set-up allocated; the X connection belongs to `connection` and is closed
    // after this.
    xcb_ewmh_connection_wipe(&ewmh);
    return data;
}

}  // namespace quillmere
