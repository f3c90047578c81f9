#pragma once

#include <QFont>
#include <QString>

#include <functional>
#include <string>

class QWidget;

namespace quillmere {

/// The caption size in a fixed-width face, for command lines the user copies.
QFont monospaceCaption();

/// One row of a text to copy: `label` on the leading side, the text in the fixed-width caption
/// face (selectable, at most two lines, taking the free width) and a borderless copy button with
/// the tooltip "コピー" that calls `copy`. The text is named "copyText", the button "copy".
QWidget* copyRow(const QString& label, const QString& text, std::function<void()> copy);

/// Puts `text` on the desktop's clipboard as plain text, replacing what was there.
void copyPlainText(const std::string& text);

}  // namespace quillmere
