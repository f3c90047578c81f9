#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "QuillmereUI/Widgets/MenuRows.hpp"

class QMenu;
class QObject;
class QSystemTrayIcon;

namespace quillmere {

/// A tray icon, not yet shown, that is a pull-down menu: `menu` is its context menu, and a plain
/// click opens `clickMenu` (made at the first click) filled with `rows()` where the pointer is. A
/// panel that draws the context menu itself owns that one, so the click opens a menu of its own.
/// The icon is a child of `parent`, which holds `clickMenu` as long as the icon lives.
QSystemTrayIcon* makePullDownTrayIcon(QObject* parent, const QString& toolTip, QMenu* menu,
                                      std::unique_ptr<QMenu>& clickMenu,
                                      std::function<std::vector<MenuRow>()> rows);

}  // namespace quillmere
