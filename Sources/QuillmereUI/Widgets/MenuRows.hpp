#pragma once

#include <QString>

#include <functional>
#include <vector>

class QMenu;
class QObject;

namespace quillmere {

/// One row of a tray menu. Menus are described as rows computed from a model, so that what a
/// menu shows can be checked without opening it.
struct MenuRow {
    enum class Kind { status, action, check, separator };
    Kind kind = Kind::status;
    QString text;
    bool checked = false;
    std::function<void()> action;
    /// A keyboard shortcut in the portable text form ("Ctrl+Q"); empty for none.
    QString shortcut = {};
};

/// Replaces the items of `menu` with `rows`: status rows inactive, check rows checkable. An action
/// runs after the menu has closed, because the menu is usually rebuilt while it runs.
void fillMenu(QMenu& menu, const std::vector<MenuRow>& rows);

/// Connects every change signal of `source` (a signal without arguments whose name ends in
/// "Changed") to the slot `slot` of `receiver` (a normalised signature such as "rebuild()").
void followChanges(QObject* source, QObject* receiver, const char* slot);

}  // namespace quillmere
