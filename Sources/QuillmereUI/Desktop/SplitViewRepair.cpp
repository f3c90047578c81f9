/*
 * Goes through the stored defaults and drops split-view entries whose frame height exceeds a limit
 * taken from the screens. The overload without arguments collects the screen heights and calls the
 * other.
 */
#include "QuillmereUI/Desktop/SplitViewRepair.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QStringList>

#include <algorithm>

#include "QuillmereUI/Desktop/UserDefaults.hpp"

namespace quillmere {

std::optional<double> splitViewFrameHeight(const QString& frame) {
    const QStringList pieces = frame.split(',', Qt::SkipEmptyParts);
    // "0, 0, 250, 900, NO, NO" splits into six pieces and gives 900; fewer than four pieces give
    // none.
    if (pieces.size() < 4)
        return std::nullopt;
    bool ok = false;
    const double height = pieces[3].trimmed().toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return height;
}

void discardBrokenSplitViewFrames(UserDefaults& defaults,
                                  const std::vector<double>& screenHeights) {
    const double limit = screenHeights.empty()
                             ? 2000.0
                             : *std::max_element(screenHeights.begin(), screenHeights.end());
    // keys() returns a list of its own, so removing entries inside the loop doesn't disturb it.
    for (const QString& key : defaults.keys()) {
        if (!key.startsWith(splitViewFramesPrefix))
            continue;
        const QVariant stored = defaults.value(key);
        if (stored.typeId() != QMetaType::QStringList)
            continue;
        const QStringList frames = stored.toStringList();
        const bool tooTall = std::any_of(frames.begin(), frames.end(), [&](const QString& frame) {
            const auto height = splitViewFrameHeight(frame);
            // A height equal to the limit stays: with screens of 1080 and 1440, 1440 is kept and
            // 1441 is not.
            return height && *height > limit;
        });
        // One column that is too tall discards the key with all its columns.
        if (tooTall)
            defaults.remove(key);
    }
}

void discardBrokenSplitViewFrames() {
    std::vector<double> heights;
    for (const QScreen* screen : QGuiApplication::screens())
        heights.push_back(screen->geometry().height());
    discardBrokenSplitViewFrames(UserDefaults::standard(), heights);
}

}  // namespace quillmere
