/*
 * Turns minutes markup into styled rows and shows them in a text browser that is as tall as its
 * content. A text is split into lines, its time stamps become Markdown links, and the inline
 * reader makes runs of each line. The view writes those rows into its document through a cursor,
 * one block per row, with inline marks laid over the look of the row. After a fill and after a
 * resize, the document is wrapped to the viewport and its height becomes the minimum height of the
 * widget.
 */
#include "QuillmereUI/Widgets/MinutesText.hpp"

#include <QAbstractTextDocumentLayout>
#include <QFont>
#include <QFontDatabase>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cmath>
#include <memory>
#include <optional>

#include "QuillmereUI/Browser/Highlight.hpp"

namespace quillmere {
namespace {

using Kind = MinutesMarkup::Line::Kind;

/// Space between lines, and above headings and topics, in points.
constexpr double lineSpacing = 4;
constexpr double headingSpace = 8;
constexpr double topicSpace = 6;
/// The bullet mark; a space keeps it apart from the text.
constexpr auto bulletMark = u"・";

}  // namespace

std::vector<InlineRun> MinutesText::rich(const std::string& line, std::int64_t conversationID) {
    // The time stamps are rewritten as Markdown links before the reader runs, so they come back as
    // ordinary link runs. The fallback uses the original line, so that no link syntax shows up as
    // text.
    if (auto runs = readInlineMarkdown(MinutesMarkup::linkTimes(line, conversationID)))
        return *runs;
    return {InlineRun{line}};
}

// Time stamps are not made into links here, since a link target would be dropped anyway. For the
// lines "# Plan" and "- ship **beta**", the term "beta" gives "ship beta", and a term found
// nowhere gives "Plan".
std::string MinutesText::matchedLine(const std::string& minutes,
                                     const std::vector<std::string>& terms) {
    std::optional<QString> first;
    for (const auto& line : MinutesMarkup::lines(minutes)) {
        QString plain;
        if (const auto runs = readInlineMarkdown(line.text))
            for (const auto& run : *runs)
                plain += QString::fromStdString(run.text);
        else
            plain = QString::fromStdString(line.text);
        // Joining white space before the search lets a term with one space match words that stand
        // further apart in the source.
        plain = plain.simplified();
        if (plain.isEmpty())
            continue;
        if (!highlighted(plain, terms).ranges.empty())
            return plain.toStdString();
        if (!first)
            first = plain;
    }
    return first.value_or(QString()).toStdString();
}

std::vector<MinutesText::Row> MinutesText::rows() const {
    std::vector<Row> out;
    for (const auto& line : MinutesMarkup::lines(text))
        out.push_back({line.kind, rich(line.text, conversationID)});
    return out;
}

MinutesTextView::MinutesTextView(QWidget* parent) : QTextBrowser(parent) {
    // Without this the browser would load the target of a pressed link in place of the minutes.
    // The anchorClicked signal is still sent.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                            Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    viewport()->setAutoFillBackground(false);
    document()->setDocumentMargin(0);
    // The callback is looked up at the moment of the click, so it may be set or replaced after
    // construction.
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        if (openLink)
            openLink(url);
    });
}

void MinutesTextView::setLineFonts(const QFont& heading, const QFont& topic) {
    headingFont_ = heading;
    topicFont_ = topic;
}

void MinutesTextView::setMinutes(const MinutesText& minutes) {
    minutes_ = minutes;
    auto* doc = document();
    doc->clear();
    QTextCursor cursor(doc);
    const QFont base = font();
    // Bold is forced on a chosen font too, not just on the view's own.
    auto bold = [&](const std::optional<QFont>& chosen) {
        QFont f = chosen.value_or(base);
        f.setBold(true);
        return f;
    };
    bool first = true;
    for (const auto& row : minutes_.rows()) {
        QTextBlockFormat block;
        block.setBottomMargin(lineSpacing);
        QTextCharFormat look;
        switch (row.kind) {
        case Kind::heading:
            block.setTopMargin(headingSpace);
            look.setFont(bold(headingFont_));
            break;
        case Kind::topic:
            block.setTopMargin(topicSpace);
            look.setFont(bold(topicFont_));
            break;
        case Kind::bullet: {
            // Wrapped lines of a bullet start under its text, not under the mark.
            const QFontMetricsF metrics(base);
            // With a mark and space 18 wide, the first line starts at 18 - 18 = 0 and the wrapped
            // ones at 18. The width is measured in the base font because bullet rows set no font
            // of their own.
            const double indent =
                metrics.horizontalAdvance(QString::fromUtf16(bulletMark) + QStringLiteral(" "));
            block.setLeftMargin(indent);
            block.setTextIndent(-indent);
            break;
        }
        case Kind::paragraph:
            break;
        }
        // A cleared document still holds one empty block. The first row takes it over; inserting a
        // block for it would leave a blank line on top.
        if (first) {
            cursor.setBlockFormat(block);
            first = false;
        } else {
            cursor.insertBlock(block);
        }
        if (row.kind == Kind::bullet) {
            cursor.insertText(QString::fromUtf16(bulletMark) + QStringLiteral(" "), look);
        }
        for (const auto& run : row.runs) {
            QTextCharFormat format = look;
            if (run.strong)
                format.setFontWeight(QFont::Bold);
            if (run.emphasis)
                format.setFontItalic(true);
            if (run.code)
                format.setFontFamilies(
                    {QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
            if (run.link) {
                format.setAnchor(true);
                format.setAnchorHref(QString::fromStdString(*run.link));
                format.setForeground(palette().color(QPalette::Link));
                format.setFontUnderline(true);
            }
            // Inserted as plain text with a format: nothing in it is read as markup.
            cursor.insertText(QString::fromStdString(run.text), format);
        }
    }
    fitHeight();
}

int MinutesTextView::heightForWidth(int width) const {
    // The width is tried on a copy, because setting it on the shown document would wrap that one
    // anew.
    std::unique_ptr<QTextDocument> copy(document()->clone());
    copy->setTextWidth(width);
    return static_cast<int>(std::ceil(copy->size().height()));
}

QSize MinutesTextView::sizeHint() const {
    const int width = viewport()->width() > 0 ? viewport()->width() : 320;
    return {width, heightForWidth(width)};
}

void MinutesTextView::resizeEvent(QResizeEvent* event) {
    QTextBrowser::resizeEvent(event);
    fitHeight();
}

void MinutesTextView::fitHeight() {
    document()->setTextWidth(viewport()->width());
    const int height = static_cast<int>(std::ceil(document()->size().height()));
    // A new minimum height can lead to another resize and back to this method; an unchanged height
    // ends that round.
    if (minimumHeight() != height)
        setMinimumHeight(height);
}

}  // namespace quillmere
