/*
 * Converts between text and numbers independently of the process locale. Both parsers demand that
 * the whole text be the number and report failure as an absent result instead of throwing. The two
 * formatShortest overloads share one template, which picks positional or exponent form from the
 * magnitude.
 */
#include "QuillmereCore/Text/Numbers.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quillmere::numbers {

std::optional<std::int64_t> parseInt64(std::string_view t) {
    if (t.empty())
        return std::nullopt;
    bool negative = false;
    std::size_t i = 0;
    if (t[0] == '+' || t[0] == '-') {
        negative = t[0] == '-';
        i = 1;
    }
    if (i == t.size())
        return std::nullopt;
    std::uint64_t magnitude = 0;
    // The negative side reaches one further: 2^63 is allowed after "-", 2^63 - 1 otherwise.
    const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        std::uint64_t digit = std::uint64_t(c - '0');
        // Tested before multiplying, so the product cannot wrap. At magnitude 922337203685477580
        // without a minus, digit 7 passes, but digit 8 lowers the quotient to 922337203685477579
        // and is refused.
        if (magnitude > (limit - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        if (magnitude == (std::uint64_t(1) << 63))
            return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseDouble(std::string_view t) {
    if (t.empty())
        return std::nullopt;
    unsigned char first = static_cast<unsigned char>(t.front());
    // strtod_l skips leading blanks, which the end check below would not notice.
    if (first == ' ' || (first >= '\t' && first <= '\r'))
        return std::nullopt;
    std::string s(t);
    if (s.find('\0') != std::string::npos)
        return std::nullopt;
    // strtod_l with the C locale, so a process locale with a decimal comma changes nothing.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    errno = 0;
    double v = strtod_l(s.c_str(), &end, cLocale);
    // A partly read text such as "1.5x" leaves end short of the size. Range is not checked:
    // "1e999" yields infinity.
    if (end != s.c_str() + s.size())
        return std::nullopt;
    return v;
}

namespace {

template <class F> std::string shortest(F value, double upper) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buf[64];
    const double magnitude = std::fabs(static_cast<double>(value));
    // Zero needs its own test because it lies below 1e-4. The bounds also keep fixed output within
    // buf: 1e300 would take 301 digits.
    const bool positional = magnitude == 0 || (magnitude >= 1e-4 && magnitude < upper);
    auto r = std::to_chars(buf, buf + sizeof buf, value,
                           positional ? std::chars_format::fixed : std::chars_format::scientific);
    std::string out(buf, r.ptr);
    // "1e+16" keeps a bare mantissa; positional whole numbers keep ".0".
    if (positional && out.find('.') == std::string::npos)
        out += ".0";
    return out;
}

}  // namespace

std::string formatShortest(double value) { return shortest(value, 9007199254740992.0); }

std::string formatShortest(float value) { return shortest(value, 16777216.0); }

}  // namespace quillmere::numbers
