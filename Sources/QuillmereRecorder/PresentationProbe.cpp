/*
 * Turns raw screen data into the snapshot for the presentation check, filtering displays and
 * windows without asking the X server anything itself.
 */
#include "QuillmereRecorder/PresentationProbe.hpp"

#include <algorithm>

namespace quillmere::PresentationProbe {

PresentationCheck::Snapshot snapshot(const ScreenData& data, const std::set<std::string>& apps) {
    PresentationCheck::Snapshot result;
    if (data.crtcs) {
        for (const auto& crtc : *data.crtcs) {
            if (crtc.width == 0 || crtc.height == 0 || crtc.outputs == 0)
                continue;
            const PresentationCheck::Rect bounds{
                static_cast<double>(crtc.x), static_cast<double>(crtc.y),
                static_cast<double>(crtc.width), static_cast<double>(crtc.height)};
            // Clones either share one CRTC or sit on separate CRTCs over the same area.
            if (crtc.outputs > 1 || std::find(result.displays.begin(), result.displays.end(),
                                              bounds) != result.displays.end())
                result.mirroring = true;
            // A repeated area is still listed: two CRTCs of 1920 × 1080 at (0, 0) give two equal
            // displays, and the second one sets `mirroring`.
            result.displays.push_back(bounds);
        }
    }
    if (data.active) {
        result.frontmostApp = data.active->windowClass;
        result.frontmostHidesMenuBar = data.active->fullscreen;
    }
    // The list runs from bottom to top, so walking it backwards puts the frontmost window first.
    for (auto it = data.stacking.rbegin(); it != data.stacking.rend(); ++it) {
        if (!it->windowClass || !apps.contains(*it->windowClass))
            continue;
        if (!it->viewable || it->hidden || !it->bounds)
            continue;
        result.windows.push_back({*it->windowClass, *it->bounds});
    }
    return result;
}

PresentationCheck::Snapshot snapshot(ScreenReader& reader) {
    // The same set goes to the reader and to the filter, so bounds are asked for exactly those
    // classes that the filter lets through.
    const auto& apps = PresentationCheck::apps();
    return snapshot(reader.read(apps), apps);
}

}  // namespace quillmere::PresentationProbe
