#pragma once

#include <QTextEdit>
#include <QTextLayout>
#include <QWidget>

#include "QuillmereUI/Browser/Highlight.hpp"

namespace quillmere {

/// Plain text with the search terms marked, drawn (never parsed as markup), wrapped to the width
/// it is given and cut after `maxLines` lines (0: no limit) with an ellipsis.
class MarkedLabel : public QWidget {
public:
    explicit MarkedLabel(HighlightedText text, int maxLines = 0, QWidget* parent = nullptr);

    const HighlightedText& marked() const { return text_; }
    QString text() const { return text_.text; }
    /// Parts drawn in other colours (the neighbour lines of a hit), as extra formats.
    void addFormats(const QList<QTextLayout::FormatRange>& formats);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    /// Lays the text out at `width`; answers the height of the lines kept.
    qreal layout(QTextLayout& layout, int width) const;

    HighlightedText text_;
    QList<QTextLayout::FormatRange> extra_;
    int maxLines_;
};

/// Selectable plain text with the search terms marked, as tall as its wrapped lines.
class SelectableMarkedText : public QTextEdit {
public:
    explicit SelectableMarkedText(const HighlightedText& text, QWidget* parent = nullptr);
    QString plain() const { return toPlainText(); }
    /// Marks other places of the same text, in place (the text and its layout stay).
    void setMarks(const HighlightedText& text);
    const HighlightedText& marked() const { return marked_; }
    /// The height `text` takes wrapped at `width` in `font`, at least one line.
    static int measureHeight(const QString& text, const QFont& font, int width);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    HighlightedText marked_;
    mutable int measuredWidth_ = -1;
    mutable int measuredHeight_ = 0;
};

}  // namespace quillmere
