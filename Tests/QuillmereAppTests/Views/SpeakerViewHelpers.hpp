#pragma once

#include <QAction>
#include <QMenu>

#include <string>
#include <vector>

namespace quillmere::testing {

/// A menu as the user reads it: "[title]" for a section, "-" before an item that is disabled.
inline std::vector<std::string> itemsOf(const QMenu& menu) {
    std::vector<std::string> items;
    for (const QAction* action : menu.actions()) {
        const std::string text = action->text().toStdString();
        if (action->isSeparator())
            items.push_back("[" + text + "]");
        else
            items.push_back((action->isEnabled() ? "" : "-") + text);
    }
    return items;
}

/// The item of the menu with that text.
inline QAction* itemNamed(const QMenu& menu, const std::string& text) {
    for (QAction* action : menu.actions()) {
        if (!action->isSeparator() && action->text().toStdString() == text)
            return action;
    }
    return nullptr;
}

}  // namespace quillmere::testing
