/*
 * Shows highlighted plain text wrapped to the width at hand, either painted by hand or in a
 * read-only text edit that allows selection. In both widgets the height follows from the width
 * through heightForWidth. The label uses one layout routine to measure and to paint, so the height
 * it reports is that of the lines it draws. The text edit measures with a separate QTextLayout and
 * remembers the result for the last width.
 */
#include "QuillmereUI/Widgets/MarkedText.hpp"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cmath>
#include <memory>

namespace quillmere {

MarkedLabel::MarkedLabel(HighlightedText text, int maxLines, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), maxLines_(maxLines) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// This asks for a repaint and not for a new size, so the added formats must leave the measurements
// of the text alone.
void MarkedLabel::addFormats(const QList<QTextLayout::FormatRange>& formats) {
    extra_.append(formats);
    update();
}

qreal MarkedLabel::layout(QTextLayout& layout, int width) const {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setFont(font());
    QList<QTextLayout::FormatRange> formats = extra_;
    formats.append(text_.formats());
    layout.setFormats(formats);
    layout.beginLayout();
    qreal height = 0;
    int lines = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, height));
        height += line.height();
        // The check comes after the line is placed and its height added, so the last allowed line
        // counts in the result. With a limit of 0 the loop ends when createLine has no text left.
        if (maxLines_ > 0 && ++lines >= maxLines_)
            break;
    }
    layout.endLayout();
    return height;
}

int MarkedLabel::heightForWidth(int width) const {
    QTextLayout probe(text_.text);
    return static_cast<int>(std::ceil(layout(probe, width)));
}

QSize MarkedLabel::sizeHint() const {
    // The width is that of the text on one line plus 2, capped at 240: a text 100 wide asks for
    // 102, one 500 wide asks for 240 and the height of its wrapped lines.
    const int width = std::min(fontMetrics().horizontalAdvance(text_.text) + 2, 240);
    return {width, heightForWidth(width)};
}

QSize MarkedLabel::minimumSizeHint() const { return {16, fontMetrics().height()}; }

void MarkedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QTextLayout laid(text_.text);
    layout(laid, width());
    painter.setPen(palette().color(foregroundRole()));
    laid.draw(&painter, QPointF(0, 0));
    // A text cut after its last allowed line ends in an ellipsis.
    if (maxLines_ > 0 && laid.lineCount() == maxLines_) {
        const QTextLine last = laid.lineAt(laid.lineCount() - 1);
        // Reaching the line limit does not prove a cut, since the text may fit exactly. If the
        // last line starts at 40 and holds 30 of 80 characters, 70 < 80 shows that some are left
        // over.
        if (last.textStart() + last.textLength() < text_.text.size()) {
            const QString ellipsis = QStringLiteral("…");
            const int w = fontMetrics().horizontalAdvance(ellipsis);
            const QRectF box(width() - w, last.y(), w, last.height());
            painter.fillRect(box, palette().color(backgroundRole()));
            painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter, ellipsis);
        }
    }
}

SelectableMarkedText::SelectableMarkedText(const HighlightedText& text, QWidget* parent)
    : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Read-only text shows no caret after a click.
    setCursorWidth(0);
    // Transparent through the palette: a style sheet per transcript line would cost much more.
    viewport()->setAutoFillBackground(false);
    QPalette clear = palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    setPalette(clear);
    // Without a margin the document is as tall as its lines, which is what measureHeight adds up.
    document()->setDocumentMargin(0);
    // Set as plain text: nothing in it is ever read as markup.
    setPlainText(text.text);
    setMarks(text);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The ranges are positions in the text set by the constructor. This method replaces formats, not
// characters, so it must be given the same text.
void SelectableMarkedText::setMarks(const HighlightedText& text) {
    if (text.ranges == marked_.ranges && text.text == marked_.text)
        return;
    QTextCursor cursor(document());
    // Merging adds to a format and takes nothing away, so the old marks are wiped from the whole
    // document first; otherwise they would stay beside the new ones.
    if (!marked_.ranges.empty()) {
        cursor.select(QTextCursor::Document);
        cursor.setCharFormat(QTextCharFormat());
    }
    for (const auto& range : text.formats()) {
        cursor.setPosition(range.start);
        cursor.setPosition(range.start + range.length, QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(range.format);
    }
    marked_ = text;
}

int SelectableMarkedText::measureHeight(const QString& text, const QFont& font, int width) {
    QTextLayout probe(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    probe.setTextOption(option);
    probe.beginLayout();
    qreal height = 0;
    for (QTextLine line = probe.createLine(); line.isValid(); line = probe.createLine()) {
        line.setLineWidth(std::max(1, width));
        height += line.height();
    }
    probe.endLayout();
    return std::max(QFontMetrics(font).height(), static_cast<int>(std::ceil(height)));
}

int SelectableMarkedText::heightForWidth(int width) const {
    // Layouts ask for the same widths again and again; laying the text out is what costs.
    width = std::max(1, width);
    // The cache is keyed by width alone and relies on text and font staying as they were when
    // measured. Its start value of -1 cannot match, because the width is at least 1 here.
    if (width == measuredWidth_)
        return measuredHeight_;
    measuredWidth_ = width;
    measuredHeight_ = measureHeight(document()->toPlainText(), font(), width);
    return measuredHeight_;
}

QSize SelectableMarkedText::sizeHint() const {
    const int width = std::max(200, this->width());
    return {width, heightForWidth(width)};
}

QSize SelectableMarkedText::minimumSizeHint() const {
    // One line: the height beyond it comes from heightForWidth at the width the row has. A
    // fixed height taken at one width would hold the row at that height after every resize.
    return {fontMetrics().horizontalAdvance(QChar(0x3042)),
            measureHeight(QString(QChar(0x3042)), font(), 1000)};
}

}  // namespace quillmere
