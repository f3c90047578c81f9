/*
 * Decides from a screen snapshot whether the user is presenting; reason tries its rules in order
 * and returns the first match, which label turns into text.
 */
#include "QuillmereSender/PresentationCheck.hpp"

#include <algorithm>

namespace quillmere::PresentationCheck {

namespace {

constexpr const char* keynote = "com.apple.iWork.Keynote";
constexpr const char* powerPoint = "com.microsoft.Powerpoint";
// On X the identifier is the class of the program's windows (WM_CLASS).
constexpr const char* impress = "libreoffice-impress";

}  // namespace

const std::set<std::string>& apps() {
    static const std::set<std::string> identifiers{keynote, powerPoint, impress};
    return identifiers;
}

// The one-point slack is applied at each edge: for a display from 0 to 1440, a window from 1 to
// 1439 covers it, one ending at 1438 does not.
bool Rect::covers(const Rect& other) const {
    return other.width > 0 && other.height > 0 && x <= other.x + 1 && y <= other.y + 1 &&
           other.x + other.width - 1 <= x + width && other.y + other.height - 1 <= y + height;
}

std::string Reason::label() const {
    if (kind == Kind::mirroring)
        return "画面をミラーリングしています";
    // An identifier not listed below is shown as it stands.
    std::string name = app;
    if (app == keynote)
        name = "Keynote";
    else if (app == powerPoint)
        name = "PowerPoint";
    else if (app == impress)
        name = "LibreOffice Impress";
    return name + " で発表しています";
}

std::optional<Reason> reason(const Snapshot& snapshot) {
    if (snapshot.mirroring)
        return Reason::mirroring();
    if (snapshot.frontmostApp && apps().contains(*snapshot.frontmostApp) &&
        snapshot.frontmostHidesMenuBar)
        return Reason::slideshow(*snapshot.frontmostApp);
    // Finds a show on one display while another application is in front.
    for (const auto& window : snapshot.windows) {
        if (!apps().contains(window.app))
            continue;
        const bool coversOne =
            std::any_of(snapshot.displays.begin(), snapshot.displays.end(),
                        [&](const Rect& display) { return window.bounds.covers(display); });
        if (coversOne)
            return Reason::slideshow(window.app);
    }
    return std::nullopt;
}

}  // namespace quillmere::PresentationCheck
