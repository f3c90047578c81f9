#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace quillmere {

class UserDefaults;

/// The prefix of the keys under which split views keep their column frames: one text per column,
/// "x, y, width, height, collapsed, hidden".
inline const QString splitViewFramesPrefix = QStringLiteral("NSSplitView Subview Frames");

/// Removes stored split-view frames taller than the tallest screen (2000 points when no screen
/// is reported), which would otherwise open a window taller than any screen. Run once at launch,
/// before any window is shown. Texts that cannot be read never cause a removal.
void discardBrokenSplitViewFrames(UserDefaults& defaults, const std::vector<double>& screenHeights);
/// The same over the process's defaults and the screens attached now.
void discardBrokenSplitViewFrames();

/// The height field (the fourth) of one stored frame text, or none when it cannot be read.
std::optional<double> splitViewFrameHeight(const QString& frame);

}  // namespace quillmere
