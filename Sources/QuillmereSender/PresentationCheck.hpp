#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmere {

/// Whether the user is presenting, judged from a snapshot of the screen, so that watch alerts can
/// wait until the audience is gone. Plain records and pure functions: the recorder's probe fills
/// the snapshot, nothing here asks the system.
namespace PresentationCheck {

/// Identifiers of the presentation applications, compared exactly (letter case included).
const std::set<std::string>& apps();

/// A rectangle in screen points; (`x`, `y`) is its corner with the smallest coordinates.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;

    /// Whether this rectangle (a window) covers all of `other` (a display), to within one point
    /// at each edge. A display without area is never covered.
    bool covers(const Rect& other) const;
    bool operator==(const Rect&) const = default;
};

struct Window {
    std::string app;  // the identifier of the application owning the window
    Rect bounds;
    bool operator==(const Window&) const = default;
};

struct Snapshot {
    bool mirroring = false;  // some display mirrors another or is mirrored
    std::optional<std::string> frontmostApp;
    bool frontmostHidesMenuBar = false;  // full screen, or the menu bar hidden
    std::vector<Rect> displays;
    std::vector<Window> windows;  // on-screen windows of the running presentation applications
    bool operator==(const Snapshot&) const = default;
};

struct Reason {
    enum class Kind { slideshow, mirroring };
    Kind kind = Kind::mirroring;
    std::string app;  // the presenting application (`slideshow` only)

    static Reason slideshow(std::string app) { return {Kind::slideshow, std::move(app)}; }
    static Reason mirroring() { return {Kind::mirroring, {}}; }

    /// "画面をミラーリングしています", or the application's name followed by " で発表しています".
    std::string label() const;
    bool operator==(const Reason&) const = default;
};

/// Why the user is presenting, or none: mirroring first, then a presentation application in front
/// with the menu bar hidden, then the first presentation window that covers a display.
std::optional<Reason> reason(const Snapshot& snapshot);

}  // namespace PresentationCheck

}  // namespace quillmere
