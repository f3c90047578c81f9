/*
 * Provides the text helpers behind the minutes and the transcript clean-up. Trimming and removal
 * decode UTF-8 to code points, so a multi-byte character is tested as a whole, while the line-feed
 * functions scan bytes, as no multi-byte UTF-8 sequence contains that byte. Regex converts to
 * ICU's UTF-16 strings and back on each use, and signals a failed match through its return value;
 * only its constructor throws by itself.
 */
#include "QuillmerePipeline/Text/TextRules.hpp"

#include <memory>
#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "QuillmereCore/Text/Text.hpp"

namespace quillmere::TextRules {

bool isPunctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }

bool isSpaceOrTab(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string trimIf(std::string_view s, const std::function<bool(char32_t)>& drop) {
    const auto u = text::toUtf32(s);
    std::size_t b = 0, e = u.size();
    while (b < e && drop(u[b]))
        ++b;
    while (e > b && drop(u[e - 1]))
        --e;
    // An untouched text is returned byte for byte, without decoding and encoding it again.
    if (b == 0 && e == u.size())
        return std::string(s);
    return text::toUtf8(std::u32string_view(u).substr(b, e - b));
}

std::string trimCharacters(std::string_view s, std::u32string_view characters) {
    return trimIf(
        s, [characters](char32_t c) { return characters.find(c) != std::u32string_view::npos; });
}

std::string removeIf(std::string_view s, const std::function<bool(char32_t)>& drop) {
    std::u32string kept;
    for (char32_t c : text::toUtf32(s))
        if (!drop(c))
            kept.push_back(c);
    return text::toUtf8(kept);
}

// "a\r\nb\nc" gives "a\r\nb" and "c". An empty text gives one empty line when empty lines are
// kept, and none otherwise.
std::vector<std::string> splitAtLineFeeds(std::string_view s, bool keepEmpty) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    auto emit = [&](std::size_t to) {
        if (keepEmpty || to > from)
            lines.emplace_back(s.substr(from, to - from));
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n' || (i > 0 && s[i - 1] == '\r'))
            continue;
        emit(i);
        from = i + 1;
    }
    emit(s.size());
    return lines;
}

// A carriage return stays, so "\r\n" becomes "\r" and a space.
std::string lineFeedsToSpaces(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\n')
            c = ' ';
    return out;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            out += separator;
        out += pieces[i];
    }
    return out;
}

std::string lastCharacter(std::string_view s) {
    auto characters = text::graphemes(s);
    return characters.empty() ? std::string() : characters.back();
}

// Keeps the ICU types out of the header. The destructor is defined below this struct because
// unique_ptr needs the complete type to delete it.
struct Regex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    impl_->pattern.reset(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                       pattern.data(), static_cast<int32_t>(pattern.size()))),
                                   0, parseError, status));
    // Throwing here means that a constructed Regex holds a compiled pattern, so the methods use it
    // without a null check.
    if (U_FAILURE(status))
        throw std::invalid_argument("regular expression does not compile");
}

Regex::~Regex() = default;

namespace {

icu::UnicodeString unicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

std::string Regex::replaceAll(std::string_view s, std::string_view replacement) const {
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string instead of copying it, so it must be a named variable that
    // outlives the matcher.
    const auto input = unicode(s);
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
    if (U_FAILURE(status))
        return std::string(s);
    auto result = matcher->replaceAll(unicode(replacement), status);
    return U_FAILURE(status) ? std::string(s) : utf8(result);
}

// The match must begin at the start but need not reach the end of the text. An empty match gives
// 0, which differs from -1 for no match.
std::ptrdiff_t Regex::matchAtStart(std::string_view s) const {
    UErrorCode status = U_ZERO_ERROR;
    const auto input = unicode(s);
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
    // The status is tested first because there may be no matcher to call after a failure.
    if (U_FAILURE(status) || !matcher->lookingAt(status) || U_FAILURE(status))
        return -1;
    const auto end = matcher->end(status);
    if (U_FAILURE(status))
        return -1;
    // ICU's end index counts UTF-16 units, so the matched prefix is encoded again to get bytes: a
    // match of "あb" ends at 2 but is 4 bytes long.
    return static_cast<std::ptrdiff_t>(utf8(input.tempSubString(0, end)).size());
}

}  // namespace quillmere::TextRules
