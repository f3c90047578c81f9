#pragma once

#include <QFont>
#include <QTextBrowser>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/Text/MinutesMarkup.hpp"
#include "QuillmereUI/Widgets/InlineMarkdown.hpp"

namespace quillmere {

/// A block of minutes markup (headings, topics, bullets and paragraphs with time stamps) as the
/// summary panel shows it: one row per line, each time stamp a link to that moment of the
/// conversation. The text comes from a language model and is never read as HTML.
struct MinutesText {
    std::string text;
    std::int64_t conversationID = 0;

    struct Row {
        MinutesMarkup::Line::Kind kind = MinutesMarkup::Line::Kind::paragraph;
        std::vector<InlineRun> runs;
        bool operator==(const Row&) const = default;
    };

    /// The lines in text order, each read as inline Markdown after its time stamps became
    /// links. A line the reader rejects is one plain run of its own text, without links.
    std::vector<Row> rows() const;

    /// One line's look: its time stamps made into links, then read as inline Markdown; a line
    /// the reader rejects is one plain run of its own text, without links.
    static std::vector<InlineRun> rich(const std::string& line, std::int64_t conversationID);

    /// The line of `minutes` where the first of `terms` is found (the first line when none is),
    /// as plain text on one line: the line marks ("#", "- " …) and the inline Markdown marks
    /// removed, white space runs made one space. Empty for minutes without a line.
    static std::string matchedLine(const std::string& minutes,
                                   const std::vector<std::string>& terms);
};

/// Shows a `MinutesText` as selectable, wrapped rich text whose height is that of its lines.
/// Pressing a link hands it to `openLink`; the view opens nothing itself.
class MinutesTextView : public QTextBrowser {
    Q_OBJECT

public:
    explicit MinutesTextView(QWidget* parent = nullptr);

    /// The fonts of heading and topic lines (the sub-headline and callout styles of the panel
    /// that shows the minutes); until set, both are the view's font in bold. Takes effect at the
    /// next `setMinutes`.
    void setLineFonts(const QFont& heading, const QFont& topic);

    void setMinutes(const MinutesText& minutes);
    const MinutesText& minutes() const { return minutes_; }

    /// Where pressed links go (the summary panel turns time links of its conversation into jumps
    /// in place); without one a pressed link does nothing.
    std::function<void(const QUrl&)> openLink;

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitHeight();

    MinutesText minutes_;
    std::optional<QFont> headingFont_;
    std::optional<QFont> topicFont_;
};

}  // namespace quillmere
