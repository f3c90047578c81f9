/*
 * Turns one line of inline Markdown into a flat list of styled runs. The public function refuses a
 * line that does not survive a round trip through UTF-32, then hands it to a Reader, which walks
 * byte offsets and picks a handler by the byte at hand. Plain bytes gather in pending_; before a
 * span begins they are flushed under the outer style, and emphasis and links then read their
 * inside recursively with an enriched copy of that style. A handler returns an offset past the one
 * it was given, so the loop ends.
 */
#include "QuillmereUI/Widgets/InlineMarkdown.hpp"

#include <cstddef>

#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {
namespace {

bool isASCIIPunctuation(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up are parts of multi-byte UTF-8 characters, so a non-ASCII character counts as
// part of a word. The cast matters where char is signed.
bool isWordByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || u >= 0x80;
}

struct Style {
    bool strong = false;
    bool emphasis = false;
    std::optional<std::string> link;
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    /// Each delimiter pairs with the first partner after it, and a link never holds another, so
    /// nesting stays shallow whatever the line holds.
    std::vector<InlineRun> read() {
        read(0, text_.size(), {});
        flush({});
        return std::move(runs_);
    }

private:
    void read(std::size_t from, std::size_t to, const Style& style) {
        std::size_t i = from;
        while (i < to) {
            const char c = text_[i];
            // A backslash before a letter, or at the end of the range, falls through to the plain
            // branch and stays: "C:\dir" keeps it, while "\*" becomes "*".
            if (c == '\\' && i + 1 < to && isASCIIPunctuation(text_[i + 1])) {
                pending_ += text_[i + 1];
                i += 2;
            } else if (c == '`') {
                i = codeSpan(i, to, style);
            } else if (c == '[') {
                i = linkAt(i, to, style);
            } else if (c == '*' || c == '_') {
                i = emphasisAt(i, from, to, style);
            } else {
                pending_ += c;
                ++i;
            }
        }
        flush(style);
    }

    std::size_t codeSpan(std::size_t i, std::size_t to, const Style& style) {
        std::size_t n = 0;
        while (i + n < to && text_[i + n] == '`')
            ++n;
        // A row of backticks closes the span when it is exactly as long as the opening one. In
        // "``a`b``" n is 2, the single backtick is stepped over, and the run is "a`b", copied raw
        // without escapes or emphasis.
        for (std::size_t j = i + n; j < to;) {
            if (text_[j] != '`') {
                ++j;
                continue;
            }
            std::size_t m = 0;
            while (j + m < to && text_[j + m] == '`')
                ++m;
            if (m == n) {
                flush(style);
                InlineRun run{std::string(text_.substr(i + n, j - i - n)), style.strong,
                              style.emphasis, true, style.link};
                runs_.push_back(std::move(run));
                return j + m;
            }
            j += m;
        }
        pending_.append(n, '`');
        return i + n;
    }

    std::size_t linkAt(std::size_t i, std::size_t to, const Style& style) {
        // The label ends at the bracket that balances this one.
        int depth = 0;
        std::size_t close = std::string_view::npos;
        for (std::size_t j = i; j < to; ++j) {
            if (text_[j] == '\\') {
                ++j;
                continue;
            }
            if (text_[j] == '[')
                ++depth;
            else if (text_[j] == ']' && --depth == 0) {
                close = j;
                break;
            }
        }
        // Inside a label style.link is already set, so an inner "[" turns into text. Just that one
        // byte is consumed, and what follows it is still read for emphasis and code.
        if (style.link || close == std::string_view::npos || close + 1 >= to ||
            text_[close + 1] != '(') {
            pending_ += '[';
            return i + 1;
        }
        std::size_t end = close + 2;
        while (end < to && text_[end] != ')' && !isSpace(text_[end]) && text_[end] != '(')
            ++end;
        if (end >= to || text_[end] != ')') {
            pending_ += '[';
            return i + 1;
        }
        flush(style);
        Style inner = style;
        inner.link = std::string(text_.substr(close + 2, end - close - 2));
        read(i + 1, close, inner);
        return end + 1;
    }

    std::size_t emphasisAt(std::size_t i, std::size_t from, std::size_t to, const Style& style) {
        const char d = text_[i];
        const std::size_t n = (i + 1 < to && text_[i + 1] == d) ? 2 : 1;
        const bool before = i > from && isWordByte(text_[i - 1]);
        // An underscore after a word byte does not open, so "snake_case" stays plain; a star may
        // open there, so "a*b*c" gives an emphasised "b".
        const bool opens = i + n < to && !isSpace(text_[i + n]) && !(d == '_' && before);
        if (opens) {
            // Starting one byte past the opener keeps the span from being empty, which leaves
            // "****" as plain text.
            for (std::size_t j = i + n + 1; j + n <= to; ++j) {
                if (text_[j - 1] == '\\')
                    continue;
                if (text_.compare(j, n, std::string(n, d)) != 0)
                    continue;
                // A single delimiter must not be half of a double one.
                if (n == 1 && ((j + 1 < to && text_[j + 1] == d) || text_[j - 1] == d))
                    continue;
                if (isSpace(text_[j - 1]))
                    continue;
                if (d == '_' && j + n < to && isWordByte(text_[j + n]))
                    continue;
                flush(style);
                Style inner = style;
                (n == 2 ? inner.strong : inner.emphasis) = true;
                read(i + n, j, inner);
                return j + n;
            }
        }
        pending_.append(n, d);
        return i + n;
    }

    void flush(const Style& style) {
        if (pending_.empty())
            return;
        InlineRun run{std::move(pending_), style.strong, style.emphasis, false, style.link};
        // A moved-from string has an unspecified value, so it is emptied before more text is
        // gathered.
        pending_.clear();
        // Neighbours with the same look join, so that escapes do not split a run.
        if (!runs_.empty()) {
            auto& last = runs_.back();
            if (!last.code && last.strong == run.strong && last.emphasis == run.emphasis &&
                last.link == run.link) {
                last.text += run.text;
                return;
            }
        }
        runs_.push_back(std::move(run));
    }

    std::string_view text_;
    std::string pending_;
    std::vector<InlineRun> runs_;
};

}  // namespace

std::optional<std::vector<InlineRun>> readInlineMarkdown(std::string_view line) {
    // The comparison is byte for byte, before any Markdown is looked at.
    if (text::toUtf8(text::toUtf32(line)) != line)
        return std::nullopt;
    return Reader(line).read();
}

}  // namespace quillmere
