#pragma once

#include <optional>
#include <string>

#include "QuillmereRecorder/PresentationProbe.hpp"

namespace quillmere {

/// The X reader: RandR for the displays, the window manager's EWMH properties for the active
/// window and the stacking list. Each `read` opens its own short connection, so that a display
/// server that went away costs one failed connect. On a Wayland session only the displays are
/// read (through Xwayland): X windows there are only a part of what is on screen.
class XcbScreenReader : public PresentationProbe::ScreenReader {
public:
    /// `display` is an X display name; none takes $DISPLAY.
    explicit XcbScreenReader(std::optional<std::string> display = std::nullopt);

    PresentationProbe::ScreenData read(const std::set<std::string>& apps) override;

    /// Whether the session is a Wayland one ($WAYLAND_DISPLAY, or $XDG_SESSION_TYPE "wayland").
    static bool waylandSession();

private:
    std::optional<std::string> display_;
};

}  // namespace quillmere
