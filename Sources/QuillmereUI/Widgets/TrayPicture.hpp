#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace quillmere {

/// The picture of a tray icon: the symbol drawn in white on a round badge of a strong colour
/// (red for a warning or a recording, blue otherwise), so that it stands out on dark and light
/// panels alike. Never the desktop theme's icon, whose colours follow the windows, not the panel.
QIcon trayPicture(const QString& symbol);

/// The badge colour `trayPicture` uses for a symbol.
QColor trayTint(const QString& symbol);

}  // namespace quillmere
