#pragma once

#include <QList>
#include <QString>
#include <QTextLayout>

#include <string>
#include <vector>

namespace quillmere {

/// One marked stretch of a highlighted text, in UTF-16 code units of `HighlightedText::text`.
struct HighlightRange {
    int start = 0;
    int length = 0;
    bool operator==(const HighlightRange&) const = default;
};

/// A plain text with the places where search terms occur. The text is never read as markup:
/// views draw it as plain text and apply `formats()` on top.
struct HighlightedText {
    QString text;
    /// In the order they were found: term by term, each term's occurrences left to right.
    std::vector<HighlightRange> ranges;

    /// The marks as text formats: a background of standard yellow at opacity 0.45 and the
    /// primary text colour of the application's palette as foreground.
    QList<QTextLayout::FormatRange> formats() const;
};

/// Marks every occurrence of each term in the text. Matching ignores case and the difference
/// between full-width and half-width forms; accents and everything else count, and no locale is
/// used. One term's occurrences never overlap; each later term is searched over the whole text
/// again. Empty terms are skipped.
HighlightedText highlighted(const QString& text, const std::vector<std::string>& terms);

}  // namespace quillmere
