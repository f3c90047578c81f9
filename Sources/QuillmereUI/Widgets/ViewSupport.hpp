#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

#include <string>
#include <string_view>

class QAbstractButton;
class QLayout;

class QMessageBox;

namespace quillmere {

/// Text styles of the browser's views, relative to the application's font.
enum class TextStyle { body, callout, caption, caption2, subheadline, headline, title2 };

QFont fontFor(TextStyle style, bool bold = false);

inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

/// The secondary (dimmed) text colour of the palette.
QColor secondaryColor();
/// The accent (highlight) colour of the palette.
QColor accentColor();

/// A label that shows `text` literally: outside text (titles, summaries, transcript lines) is
/// never read as markup.
/// A help text that shows `text` as it is: text that Qt would take for markup is escaped and
/// wrapped so that it is drawn literally, line breaks kept.
QString plainToolTip(const QString& text);
/// `text` for a widget that reads "&" as the mark of a keyboard shortcut (buttons, check boxes,
/// menu entries): every "&" doubled, so that a name from outside ("営業部 & 開発部") shows as
/// written and makes no shortcut.
QString mnemonicText(const QString& text);
/// Makes every text of a message box plain: a name in it is never read as markup.
void makePlain(QMessageBox& box);

QLabel* plainLabel(const QString& text, TextStyle style = TextStyle::body, bool bold = false,
                   QWidget* parent = nullptr);
/// The same in the secondary colour.
QLabel* secondaryLabel(const QString& text, TextStyle style = TextStyle::body,
                       QWidget* parent = nullptr);
/// Keeps a wrapped label at least as wide as its longest word, and one of Japanese text at least
/// eight characters wide (or as wide as its longest line, where that is less): a layout would
/// otherwise give it one character to a line before it gives up the room of anything beside it.
/// Reads the label's text and font as they are now.
void keepWrapReadable(QLabel& label);

/// Gives a label a text colour.
void setTextColor(QWidget& widget, const QColor& color);

/// A flat button with a symbol (and a text when given).
QAbstractButton* symbolButton(const QString& symbol, const QString& text = {},
                              QWidget* parent = nullptr);

/// The centred symbol, title and description shown where there is nothing to show yet.
QWidget* emptyState(const QString& symbol, const QString& title, const QString& description);

/// Removes and deletes every item and widget of a layout.
void clearLayout(QLayout* layout);

}  // namespace quillmere
