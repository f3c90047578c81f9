/*
 * Unicode helpers for UTF-8 text, built on ICU. Work on whole characters, normalisation and case
 * goes through a UTF-16 UnicodeString and back, while the white space functions go through UTF-32
 * and test one code point at a time. Both routes turn malformed bytes into U+FFFD, so a result can
 * differ from its input even where nothing else changed. When ICU cannot supply a service, the
 * functions fall back to a simpler answer instead of reporting an error.
 */
#include "QuillmereCore/Text/Text.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quillmere::text {
namespace {

// ICU counts in int32_t, so the text must be shorter than 2^31 bytes.
icu::UnicodeString unicode(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

/// Boundaries of grapheme clusters, as UTF-16 offsets of `s`.
std::vector<int32_t> clusterBoundaries(const icu::UnicodeString& s) {
    // The list starts with 0 and ends with the length, so n clusters give n + 1 entries and empty
    // text gives just 0. The callers rely on this.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::vector<int32_t> bounds;
    if (U_FAILURE(status) || !it) {
        // Without a break iterator each code point counts as a cluster. The inner break is needed
        // because moveIndex32 stays at the length once there, and the loop condition would hold
        // forever.
        for (int32_t i = 0; i <= s.length(); i = s.moveIndex32(i, 1)) {
            bounds.push_back(i);
            if (i == s.length())
                break;
        }
        return bounds;
    }
    it->setText(s);
    for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next())
        bounds.push_back(b);
    return bounds;
}

// The instance belongs to ICU and must not be deleted.
const icu::Normalizer2* nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

}  // namespace

std::size_t graphemeCount(std::string_view s) {
    if (s.empty())
        return 0;
    auto bounds = clusterBoundaries(unicode(s));
    return bounds.empty() ? 0 : bounds.size() - 1;
}

std::string localeName(std::string_view tag) {
    std::string id(tag);
    for (char& c : id)
        if (c == '-')
            c = '_';
    const icu::Locale locale(id.c_str());
    // Text that yields no language code comes back as it was given, hyphens included.
    if (locale.isBogus() || std::string_view(locale.getLanguage()).empty())
        return std::string(tag);
    icu::UnicodeString name;
    locale.getDisplayName(icu::Locale::getJapanese(), name);
    std::string out;
    name.toUTF8String(out);
    // ICU answers with the code itself when it knows no name for the language.
    if (out.empty() || out.find(locale.getLanguage()) != std::string::npos)
        return std::string(tag);
    return out;
}

std::string graphemePrefix(std::string_view s, std::size_t count) {
    auto u = unicode(s);
    auto bounds = clusterBoundaries(u);
    if (bounds.size() <= count + 1)
        return utf8(u);
    // bounds[count] is where the first cluster to be left out begins. For "abc" the bounds are 0,
    // 1, 2, 3, so a count of 2 takes the units from 0 up to 2, "ab".
    icu::UnicodeString head(u, 0, bounds[count]);
    return utf8(head);
}

std::vector<std::string> graphemes(std::string_view s) {
    auto u = unicode(s);
    auto bounds = clusterBoundaries(u);
    std::vector<std::string> out;
    for (std::size_t i = 1; i < bounds.size(); ++i)
        out.push_back(utf8(icu::UnicodeString(u, bounds[i - 1], bounds[i] - bounds[i - 1])));
    return out;
}

std::string nfc(std::string_view s) {
    const auto* n = nfcNormalizer();
    auto u = unicode(s);
    // Without a normaliser, or when it fails, the text is returned unnormalised, so
    // canonicallyEqual then compares plain code points.
    if (!n)
        return utf8(u);
    UErrorCode status = U_ZERO_ERROR;
    auto out = n->normalize(u, status);
    return U_SUCCESS(status) ? utf8(out) : utf8(u);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    return nfc(a) == nfc(b);
}

bool isWhitespace(char32_t c) {
    // The property also covers the no-break space U+00A0 and the ideographic space U+3000, but not
    // the zero width space U+200B.
    return u_isUWhiteSpace(static_cast<UChar32>(c)) || c == 0x0A || c == 0x0B || c == 0x0C ||
           c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::u32string toUtf32(std::string_view s) {
    std::u32string out;
    // A code point takes at least one byte, so this room suffices.
    out.reserve(s.size());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    while (i < n) {
        UChar32 c;
        // Moves i past the sequence it read and gives a negative c for a malformed one.
        U8_NEXT(p, i, n, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string toUtf8(char32_t c) {
    std::string out;
    uint8_t buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
    // Surrogates and values above U+10FFFF have no UTF-8 form; they become the three bytes of
    // U+FFFD.
    if (error)
        return "\xEF\xBF\xBD";
    out.assign(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
    return out;
}

std::string toUtf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s)
        out += toUtf8(c);
    return out;
}

std::string trim(std::string_view s) {
    auto u = toUtf32(s);
    std::size_t b = 0, e = u.size();
    while (b < e && isWhitespace(u[b]))
        ++b;
    while (e > b && isWhitespace(u[e - 1]))
        --e;
    // With nothing to trim, the original bytes are returned, malformed ones included; otherwise
    // the result is re-encoded.
    if (b == 0 && e == u.size())
        return std::string(s);
    return toUtf8(std::u32string_view(u).substr(b, e - b));
}

bool isBlank(std::string_view s) {
    for (char32_t c : toUtf32(s))
        if (!isWhitespace(c))
            return false;
    return true;
}

std::vector<std::string> splitWhitespace(std::string_view s) {
    std::vector<std::string> out;
    std::u32string piece;
    for (char32_t c : toUtf32(s)) {
        if (isWhitespace(c)) {
            if (!piece.empty())
                out.push_back(toUtf8(piece));
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    // The last piece has no white space after it to push it out in the loop.
    if (!piece.empty())
        out.push_back(toUtf8(piece));
    return out;
}

std::string lowercased(std::string_view s) {
    auto u = unicode(s);
    // The root locale keeps the result the same for each user: "I" becomes "i", even under a
    // Turkish locale.
    u.toLower(icu::Locale::getRoot());
    return utf8(u);
}

}  // namespace quillmere::text
