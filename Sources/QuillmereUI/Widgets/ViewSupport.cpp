/*
 * Small helpers for building widget views: fonts and colours derived from the application's own,
 * text kept from being read as markup or shortcuts, and ready-made labels, buttons and empty
 * pages. The label helpers build on each other, secondaryLabel on plainLabel and that on fontFor,
 * and emptyState puts them together. Fonts and colours are read at the moment of the call, so
 * widgets already built keep the values they were given.
 */
#include "QuillmereUI/Widgets/ViewSupport.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPalette>
#include <QTextBoundaryFinder>
#include <QToolButton>

#include <algorithm>

#include "QuillmereUI/Widgets/Symbols.hpp"

namespace quillmere {

// Scales from the application font, so with a base of 10 points caption is 8.5 and title2 is 14.5.
// Headline is bold whatever `bold` says.
QFont fontFor(TextStyle style, bool bold) {
    QFont font = QApplication::font();
    // A font set in pixels reports a point size of -1; 10 then stands in, as scaling a negative
    // size would give no usable font.
    const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
    switch (style) {
    case TextStyle::body:
        break;
    case TextStyle::callout:
        font.setPointSizeF(base * 0.95);
        break;
    case TextStyle::caption:
        font.setPointSizeF(base * 0.85);
        break;
    case TextStyle::caption2:
        font.setPointSizeF(base * 0.78);
        break;
    case TextStyle::subheadline:
        font.setPointSizeF(base * 0.92);
        break;
    case TextStyle::headline:
        bold = true;
        break;
    case TextStyle::title2:
        font.setPointSizeF(base * 1.45);
        break;
    }
    font.setBold(bold);
    return font;
}

QColor secondaryColor() {
    QColor color = QApplication::palette().color(QPalette::WindowText);
    color.setAlphaF(0.55f);
    return color;
}

QColor accentColor() { return QApplication::palette().color(QPalette::Highlight); }

// Sets three roles because labels, text fields and buttons each take their text colour from a
// different one.
void setTextColor(QWidget& widget, const QColor& color) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget.setPalette(palette);
}

QString plainToolTip(const QString& text) {
    // Tool tips are read as rich text whenever Qt guesses markup; escaped text needs a tag of its
    // own to be read as rich text at all, else the entities would show.
    if (!text.contains('<') && !text.contains('&') && !text.contains('>'))
        return text;
    return "<p style=\"white-space:pre-wrap\">" + text.toHtmlEscaped() + "</p>";
}

QString mnemonicText(const QString& text) {
    QString doubled = text;
    doubled.replace('&', "&&");
    return doubled;
}

// Call this after the texts are set: it changes only the labels that exist now.
void makePlain(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
    // The informative and detailed texts have labels of their own, made as they are set.
    for (QLabel* label : box.findChildren<QLabel*>())
        if (label->pixmap().isNull())
            label->setTextFormat(Qt::PlainText);
}

QLabel* plainLabel(const QString& text, TextStyle style, bool bold, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The format comes before the text, so that the text is never examined for markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(fontFor(style, bold));
    return label;
}

QLabel* secondaryLabel(const QString& text, TextStyle style, QWidget* parent) {
    QLabel* label = plainLabel(text, style, false, parent);
    setTextColor(*label, secondaryColor());
    return label;
}

// Measures the pieces between possible line breaks and takes the widest as the minimum. Call it
// again after the text or font changes.
void keepWrapReadable(QLabel& label) {
    const QString text = label.text();
    const QFontMetrics metrics = label.fontMetrics();
    int least = 0;
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    // toNextBoundary gives -1 past the end, which stops the loop; an empty text leaves `least` at
    // 0.
    for (int start = 0, next = breaks.toNextBoundary(); next > 0;
         start = next, next = breaks.toNextBoundary())
        least = std::max(least, metrics.horizontalAdvance(text.mid(start, next - start).trimmed()));
    // Such text may break between almost any two characters, so the widest piece alone could be a
    // single character.
    const bool japanese = std::any_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x3040 && u <= 0x30ff) || (u >= 0x3400 && u <= 0x9fff) ||
               (u >= 0xff00 && u <= 0xffef);
    });
    if (japanese) {
        int widest = 0;
        for (const QString& line : text.split('\n'))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        // With characters 14 pixels wide, eight take 112: a longest line of 70 asks for 70, one of
        // 280 for 112, and a wider unbreakable piece still wins.
        least =
            std::max(least, std::min(widest, metrics.horizontalAdvance(QString(8, QChar(0x3042)))));
    }
    const QMargins margins = label.contentsMargins();
    label.setMinimumWidth(least + margins.left() + margins.right() + 2 * label.margin() + 1);
}

QAbstractButton* symbolButton(const QString& symbol, const QString& text, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(Symbols::icon(symbol));
    button->setProperty("symbol", symbol);
    if (!text.isEmpty()) {
        button->setText(text);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    return button;
}

// The returned widget has no parent, so the caller must place or delete it; the labels become its
// children through the layout.
QWidget* emptyState(const QString& symbol, const QString& title, const QString& description) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setAlignment(Qt::AlignCenter);
    auto* mark = new QLabel;
    mark->setPixmap(Symbols::icon(symbol, secondaryColor()).pixmap(40, 40));
    column->addWidget(mark, 0, Qt::AlignHCenter);
    QLabel* heading = plainLabel(title, TextStyle::title2, true);
    heading->setObjectName("emptyTitle");
    column->addWidget(heading, 0, Qt::AlignHCenter);
    QLabel* text = secondaryLabel(description);
    text->setObjectName("emptyDescription");
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignHCenter);
    text->setMaximumWidth(420);
    column->addWidget(text);
    return box;
}

// Empties the layout but keeps it, ready to be filled again. Taking index 0 each time works
// because the remaining items move down.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the tree at once (so that nothing finds or draws it), deleted once the
            // event that may have started the rebuild has returned.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // A nested layout is its own item, so it is emptied first and then destroyed by the delete
        // below.
        if (QLayout* child = item->layout())
            clearLayout(child);
        delete item;
    }
}

}  // namespace quillmere
