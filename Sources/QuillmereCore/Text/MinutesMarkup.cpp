/*
 * Turns minutes text into typed lines, makes links out of the clock times in a line, and reads
 * such links back. `lines` gathers characters up to a line feed, trims them and hands what is left
 * to `classify`. `linkTimes` finds times with a regular expression, converts each through
 * `seconds` and writes it with `link`; `jump` takes such a link apart again with `parseURL` and
 * `percentDecoded`. The compiled pattern is the only thing kept between calls. Input that does not
 * fit gives an absent value or the text unchanged.
 */
#include "QuillmereCore/Text/MinutesMarkup.hpp"

#include <cctype>
#include <cmath>
#include <memory>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "QuillmereCore/Text/Numbers.hpp"
#include "QuillmereCore/Text/Text.hpp"

namespace quillmere::MinutesMarkup {
namespace {

/// Spaces and tabs, but not line breaks: a minutes line keeps a stray carriage return.
bool isSpace(char32_t c) {
    // ICU classes a tab as a control character, not a space separator, so it needs its own test;
    // the ideographic space U+3000 is covered by the category.
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string trimSpaces(std::string_view s) {
    auto u = text::toUtf32(s);
    std::size_t b = 0, e = u.size();
    while (b < e && isSpace(u[b]))
        ++b;
    while (e > b && isSpace(u[e - 1]))
        --e;
    return text::toUtf8(std::u32string_view(u).substr(b, e - b));
}

std::string dropLeading(std::string_view s, char c) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == c)
        ++i;
    return std::string(s.substr(i));
}

/// Drops `count` user-perceived characters from the front.
std::string dropCharacters(const std::string& s, std::size_t count) {
    return s.substr(text::graphemePrefix(s, count).size());
}

// Expects a trimmed, non-empty piece. Three or more "#" must be tested before one, or each topic
// would become a heading; "##" counts as a heading. No space is needed after the marks.
Line classify(const std::string& piece) {
    if (piece.starts_with("###"))
        return Line::topic(trimSpaces(dropLeading(piece, '#')));
    if (piece.starts_with("#"))
        return Line::heading(trimSpaces(dropLeading(piece, '#')));
    struct Mark {
        std::string_view text;
        std::size_t length;
    };
    // Lengths count characters, not bytes: U+30FB is one character but three bytes in UTF-8.
    // Trimming has already taken a final space, so a lone "-" stays a paragraph.
    static constexpr Mark marks[] = {{"- ", 2}, {"* ", 2}, {"\u30FB", 1}, {"\u2022 ", 2}};
    for (const auto& m : marks)
        if (piece.starts_with(m.text))
            return Line::bullet(trimSpaces(dropCharacters(piece, m.length)));
    return Line::paragraph(piece);
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must exist: "%4" at the end is refused, while "%41" just fits and gives "A".
        // A "+" is kept as it is.
        if (i + 2 >= s.size())
            return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

/// The parts of a URL that a time link uses. Absent when the text is not a URL.
struct URLParts {
    std::string scheme, host, path;
    std::optional<std::string> query;
};

std::optional<URLParts> parseURL(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return std::nullopt;  // not a well-formed URL text
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    URLParts parts;
    parts.scheme = std::string(url.substr(0, colon));
    for (char c : parts.scheme)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
    auto rest = url.substr(colon + 1);
    // The fragment goes first, so a "?" after "#" is not taken for the start of a query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        parts.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        auto authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // User information is cut before the port, since it may hold a colon itself: "u:p@open:80"
        // must give "open", not "u".
        if (auto at = authority.rfind('@'); at != std::string_view::npos)
            authority = authority.substr(at + 1);
        if (auto port = authority.find(':'); port != std::string_view::npos)
            authority = authority.substr(0, port);
        parts.host = std::string(authority);
    }
    parts.path = std::string(rest);
    return parts;
}

// Trailing slashes do not count: "/a/42/" gives "42". A path of slashes alone gives "/", and an
// empty one stays empty.
std::string lastPathComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path == "/")
        return path;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<Line> lines(std::string_view minutes) {
    std::vector<Line> out;
    std::string piece;
    auto flush = [&] {
        auto trimmed = trimSpaces(piece);
        piece.clear();
        if (!trimmed.empty())
            out.push_back(classify(trimmed));
    };
    // Split on whole characters, so "\r\n" (one character) never splits.
    for (const auto& g : text::graphemes(minutes)) {
        if (g == "\n")
            flush();
        else
            piece += g;
    }
    // The last line may have no line feed after it.
    flush();
    return out;
}

std::string linkTimes(std::string_view line, std::int64_t conversationID) {
    // A clock time directly inside ASCII or full-width parentheses, or one that opens the line
    // and is followed by a wave dash ("12:34〜"). The pattern is compiled once; matchers made
    // from it are independent, so any thread may call this.
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The lookarounds keep the parentheses and the wave dash out of the match, so only the
        // time itself is replaced. A time must fill its parentheses: "(12:34 start)" does not
        // match.
        std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8("(?<=[\uFF08(])(\\d{1,2}:\\d{2}(?::\\d{2})?)(?=[\uFF09)])"
                                         "|^(\\d{1,2}:\\d{2}(?::\\d{2})?)(?=\u301C)"),
            0, status));
        return U_SUCCESS(status) ? std::move(p) : nullptr;
    }();
    if (!pattern)
        return std::string(line);
    UErrorCode status = U_ZERO_ERROR;
    auto source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(source, status));
    if (U_FAILURE(status) || !matcher)
        return std::string(line);

    struct Match {
        int32_t start, end;
        icu::UnicodeString clock;
    };
    std::vector<Match> matches;
    while (matcher->find(status) && U_SUCCESS(status)) {
        // Only one alternative takes part in a match; the start of the other group is -1.
        int group = matcher->start(1, status) >= 0 ? 1 : 2;
        int32_t start = matcher->start(group, status), end = matcher->end(group, status);
        if (U_FAILURE(status) || start < 0)
            break;
        matches.push_back({start, end, matcher->group(group, status)});
    }
    icu::UnicodeString result = source;
    // Replaced from the last match to the first, because a link is longer than its time and would
    // shift the offsets after it. In "(0:10)(0:20)" the second time keeps its start at 7 until it
    // has been replaced.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        auto clock = utf8(it->clock);
        auto secs = seconds(clock);
        // The pattern checks digits only, so "(12:75)" matches but is refused by `seconds` and
        // stays plain text.
        if (!secs)
            continue;
        auto linked = "[" + clock + "](" + link(conversationID, *secs) + ")";
        result.replace(it->start, it->end - it->start, icu::UnicodeString::fromUTF8(linked));
    }
    return utf8(result);
}

std::string link(std::int64_t conversationID, double time) {
    // Times come from `seconds`; anything that is not a representable whole number links to the
    // start rather than failing.
    std::int64_t whole = 0;
    // The bounds lie just inside the 64-bit range, as converting a double beyond it is undefined.
    // A time of 754.9 gives 754.
    if (std::isfinite(time) && time > -9.2e18 && time < 9.2e18)
        whole = static_cast<std::int64_t>(std::trunc(time));
    return "quillmere://open/" + std::to_string(conversationID) + "?t=" + std::to_string(whole);
}

std::optional<Jump> jump(std::string_view url) {
    auto parts = parseURL(url);
    if (!parts || parts->scheme != "quillmere" || parts->host != "open")
        return std::nullopt;
    auto component = percentDecoded(lastPathComponent(parts->path));
    if (!component)
        return std::nullopt;
    auto id = numbers::parseInt64(*component);
    if (!id || !parts->query)
        return std::nullopt;

    std::string_view query = *parts->query;
    // The first item named "t" decides, and items before it are skipped with their values
    // undecoded. Names are compared after decoding. A query that ends without a "t" gives no jump.
    while (true) {
        auto amp = query.find('&');
        auto item = query.substr(0, amp);
        auto eq = item.find('=');
        auto name = percentDecoded(item.substr(0, eq));
        if (!name)
            return std::nullopt;
        if (*name == "t") {
            if (eq == std::string_view::npos)
                return std::nullopt;
            auto value = percentDecoded(item.substr(eq + 1));
            if (!value)
                return std::nullopt;
            auto t = numbers::parseDouble(*value);
            if (!t || !std::isfinite(*t) || *t < 0)
                return std::nullopt;
            // Minus zero passes the test for negatives, so it is turned into plain zero here.
            return Jump{*id, *t == 0 ? 0.0 : *t};
        }
        if (amp == std::string_view::npos)
            return std::nullopt;
        query = query.substr(amp + 1);
    }
}

std::optional<double> seconds(std::string_view clock) {
    std::vector<std::int64_t> pieces;
    std::size_t from = 0;
    while (true) {
        auto colon = clock.find(':', from);
        // With no colon left the count is huge, and `substr` clamps it to the end of the text.
        auto value = numbers::parseInt64(clock.substr(from, colon - from));
        if (!value)
            return std::nullopt;
        pieces.push_back(*value);
        if (colon == std::string_view::npos)
            break;
        from = colon + 1;
    }
    if (pieces.size() < 2 || pieces.size() > 3)
        return std::nullopt;
    std::int64_t total = pieces[0];
    // Each step shifts the total by 60: "1:02:03" goes 1, 62, 3723. The first piece has no upper
    // limit of 60, so "90:00" is 5400.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i] >= 60)
            return std::nullopt;
        // The builtins return true on overflow, which makes a huge first piece absent instead of
        // undefined.
        if (__builtin_mul_overflow(total, std::int64_t{60}, &total) ||
            __builtin_add_overflow(total, pieces[i], &total))
            return std::nullopt;
    }
    return static_cast<double>(total);
}

}  // namespace quillmere::MinutesMarkup
