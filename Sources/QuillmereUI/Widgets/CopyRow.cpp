/*
 * Builds a labelled row with a copy button, and offers the fixed-width font and the clipboard
 * write as separate functions. The row does not touch the clipboard itself: a click only runs the
 * callback it was given.
 */
#include "QuillmereUI/Widgets/CopyRow.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include "QuillmereUI/Widgets/SettingsSymbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

QFont monospaceCaption() {
    QFont font = fontFor(TextStyle::caption);
    font.setFamily("monospace");
    // The hint makes Qt look for another fixed-width face when the family is not installed.
    font.setStyleHint(QFont::Monospace);
    return font;
}

QWidget* copyRow(const QString& label, const QString& text, std::function<void()> copy) {
    // Created without a parent, so the caller must place or delete it; the layout makes the labels
    // and the button its children.
    auto* row = new QWidget;
    row->setObjectName("copyRow");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    QLabel* name = plainLabel(label);
    name->setObjectName("copyLabel");
    name->setFixedWidth(170);
    name->setWordWrap(true);
    line->addWidget(name, 0, Qt::AlignVCenter);
    QLabel* command = plainLabel(text);
    command->setObjectName("copyText");
    command->setFont(monospaceCaption());
    command->setWordWrap(true);
    command->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The whole command, wrapped, so that what is copied can be read before.
    command->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    line->addWidget(command, 1, Qt::AlignVCenter);
    auto* button = new QToolButton;
    button->setObjectName("copy");
    button->setAutoRaise(true);
    button->setIcon(settingsIcon("doc.on.doc"));
    button->setToolTip("コピー");
    // With the row as context the connection ends when the row is destroyed. An empty callback is
    // allowed and makes the click do nothing.
    QObject::connect(button, &QToolButton::clicked, row, [copy = std::move(copy)] {
        if (copy)
            copy();
    });
    line->addWidget(button, 0, Qt::AlignVCenter);
    return row;
}

void copyPlainText(const std::string& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(QString::fromStdString(text));
    }
}

}  // namespace quillmere
