#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace quillmere {

/// The symbols of the settings window: the browser's own (`Symbols`) and the ones only the
/// settings draw (the sidebar's pages, check marks, speed and memory, the copy button), with the
/// desktop theme's icon where the theme has one.
QIcon settingsIcon(const QString& name, const QColor& color = {});

/// Our own drawing of a symbol of either set, as SVG; empty for an unknown name.
QString settingsSVG(const QString& name);

}  // namespace quillmere
