#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QuillmereSender/PresentationCheck.hpp"

namespace quillmere {

/// Takes the snapshot of the screen from which the presentation check decides whether the user
/// presents. It decides nothing itself; a part that cannot be read is left empty.
namespace PresentationProbe {

/// One CRTC of the X server (a scan-out area that drives one or more outputs).
struct Crtc {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;  // 0 × 0 when the CRTC drives nothing
    std::size_t outputs = 0;
    bool operator==(const Crtc&) const = default;
};

/// One top-level client window as the window manager lists it.
struct ClientWindow {
    /// The class part of WM_CLASS (the application's identifier on X), none when unset.
    std::optional<std::string> windowClass;
    bool fullscreen = false;  // _NET_WM_STATE holds _NET_WM_STATE_FULLSCREEN
    bool hidden = false;      // _NET_WM_STATE holds _NET_WM_STATE_HIDDEN (minimised)
    bool viewable = false;    // mapped, with every ancestor mapped
    /// In root-window coordinates; only read for the windows of presentation applications.
    std::optional<PresentationCheck::Rect> bounds;
    bool operator==(const ClientWindow&) const = default;
};

/// What the X server told, raw.
struct ScreenData {
    std::optional<std::vector<Crtc>> crtcs;  // none when RandR could not be read
    std::optional<ClientWindow> active;      // _NET_ACTIVE_WINDOW
    std::vector<ClientWindow> stacking;      // _NET_CLIENT_LIST_STACKING, bottom to top
    bool operator==(const ScreenData&) const = default;
};

/// Reads the screen; the Linux one is the X reader.
class ScreenReader {
public:
    virtual ~ScreenReader() = default;
    /// Bounds are asked only of windows whose class is one of `apps`.
    virtual ScreenData read(const std::set<std::string>& apps) = 0;
};

/// The snapshot of raw X data. Displays are the CRTCs that show something, in the server's
/// order; mirroring is a CRTC driving two outputs or two CRTCs showing the same area. The
/// frontmost application is the active window's class, and it hides the menu bar when it is
/// full screen. Windows are the viewable, not minimised windows of presentation applications
/// with known bounds, front to back.
PresentationCheck::Snapshot snapshot(const ScreenData& data,
                                     const std::set<std::string>& apps = PresentationCheck::apps());

/// The snapshot as `reader` sees the screen now.
PresentationCheck::Snapshot snapshot(ScreenReader& reader);

}  // namespace PresentationProbe

}  // namespace quillmere
