#include "QuillmereUI/Browser/Highlight.hpp"

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QTextBoundaryFinder>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstddef>

namespace quillmere {
namespace {

/// A text folded for matching, one folded code point at a time, with the code point of the
/// original each folded one came from.
struct Folded {
    std::u32string units;
    /// For each folded unit: the index of its original code point.
    std::vector<std::size_t> origin;
    /// For each folded unit: whether it is the first / last unit of its original code point.
    std::vector<bool> first, last;
    /// UTF-16 start of each original code point, and one past the end as the last entry.
    std::vector<int> utf16Start;
};

const icu::Normalizer2* nfkd() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

const icu::Normalizer2* nfd() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

/// One code point as matching sees it: a full-width or half-width form becomes its ordinary
/// form (only those: other compatibility forms such as circled digits stay distinct), then case
/// is folded and the result canonically decomposed, so that "é" written either way is the same
/// and never matches a plain "e".
icu::UnicodeString foldCodePoint(UChar32 c) {
    icu::UnicodeString piece(c);
    auto type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
    if (type == U_DT_WIDE || type == U_DT_NARROW) {
        icu::UnicodeString mapped;
        if (const auto* n = nfkd(); n && n->getDecomposition(c, mapped))
            piece = mapped;
    }
    piece.foldCase(U_FOLD_CASE_DEFAULT);
    if (const auto* n = nfd()) {
        UErrorCode status = U_ZERO_ERROR;
        auto decomposed = n->normalize(piece, status);
        if (U_SUCCESS(status))
            piece = decomposed;
    }
    return piece;
}

Folded fold(const QString& text) {
    Folded out;
    const auto* data = reinterpret_cast<const UChar*>(text.utf16());
    const int length = static_cast<int>(text.size());
    int i = 0;
    std::size_t index = 0;
    while (i < length) {
        out.utf16Start.push_back(i);
        UChar32 c;
        U16_NEXT(data, i, length, c);
        auto piece = foldCodePoint(c);
        const auto before = out.units.size();
        for (int k = 0; k < piece.length();) {
            UChar32 f = piece.char32At(k);
            out.units.push_back(static_cast<char32_t>(f));
            out.origin.push_back(index);
            out.first.push_back(k == 0);
            out.last.push_back(false);
            k += U16_LENGTH(f);
        }
        if (out.units.size() > before)
            out.last.back() = true;
        ++index;
    }
    out.utf16Start.push_back(length);
    return out;
}

}  // namespace

QList<QTextLayout::FormatRange> HighlightedText::formats() const {
    QColor background(Qt::yellow);
    background.setAlphaF(0.45f);
    const QColor foreground = QGuiApplication::palette().color(QPalette::Text);
    QList<QTextLayout::FormatRange> out;
    for (const auto& range : ranges) {
        QTextLayout::FormatRange format;
        format.start = range.start;
        format.length = range.length;
        format.format.setBackground(background);
        format.format.setForeground(foreground);
        out.append(format);
    }
    return out;
}

HighlightedText highlighted(const QString& text, const std::vector<std::string>& terms) {
    HighlightedText out{text, {}};
    if (text.isEmpty())
        return out;
    const auto haystack = fold(text);
    // Matches begin and end between user-perceived characters only: "cafe" is not found in
    // "café" even when its accent is a combining mark of its own.
    std::vector<bool> boundary(static_cast<std::size_t>(text.size()) + 1, false);
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
    characters.toStart();
    for (auto at = characters.position(); at >= 0; at = characters.toNextBoundary())
        boundary[static_cast<std::size_t>(at)] = true;
    for (const auto& term : terms) {
        if (term.empty())
            continue;
        const auto needle = fold(QString::fromStdString(term)).units;
        if (needle.empty())
            continue;
        std::size_t cursor = 0;
        while (cursor < haystack.units.size()) {
            auto at = haystack.units.find(needle, cursor);
            if (at == std::u32string::npos)
                break;
            const auto end = at + needle.size();  // one past the last folded unit
            // A match must cover whole code points of the text: "e" is no occurrence in a composed
            // "é", which folds to "e" and its accent.
            const int start = haystack.utf16Start[haystack.origin[at]];
            const int stop = haystack.utf16Start[haystack.origin[end - 1] + 1];
            if (!haystack.first[at] || !haystack.last[end - 1] ||
                !boundary[static_cast<std::size_t>(start)] ||
                !boundary[static_cast<std::size_t>(stop)]) {
                cursor = at + 1;
                continue;
            }
            out.ranges.push_back({start, stop - start});
            cursor = end;
        }
    }
    return out;
}

}  // namespace quillmere
