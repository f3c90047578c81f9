/*
 * Builds a tray icon whose plain click pops up a menu of its own, refilled from the callback at
 * each such click so that it shows the current state.
 */
#include "QuillmereUI/Widgets/PullDownTrayIcon.hpp"

#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

#include <utility>

namespace quillmere {

QSystemTrayIcon* makePullDownTrayIcon(QObject* parent, const QString& toolTip, QMenu* menu,
                                      std::unique_ptr<QMenu>& clickMenu,
                                      std::function<std::vector<MenuRow>()> rows) {
    auto* icon = new QSystemTrayIcon(parent);
    icon->setToolTip(toolTip);
    icon->setContextMenu(menu);
    // The lambda holds clickMenu by reference, so that pointer must outlive the connection, which
    // ends with the icon or the parent.
    QObject::connect(
        icon, &QSystemTrayIcon::activated, parent,
        [&clickMenu, rows = std::move(rows)](QSystemTrayIcon::ActivationReason reason) {
            if (reason != QSystemTrayIcon::Trigger)
                return;
            if (!clickMenu)
                clickMenu = std::make_unique<QMenu>();
            fillMenu(*clickMenu, rows());
            clickMenu->popup(QCursor::pos());
        });
    return icon;
}

}  // namespace quillmere
