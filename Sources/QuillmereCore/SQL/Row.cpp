/*
 * Turns stored SQL values into typed C++ values. The accessors that take a column name fetch the
 * value through `operator[]`, then pass it to the static `stringOf`, `intOf` or `doubleOf`, so
 * reading by name and by position converts alike. `date` and `bool_` build on `double_` and
 * `int_`, while `blob` accepts a single kind and converts nothing.
 */
#include "QuillmereCore/SQL/Row.hpp"

#include <cmath>

#include "QuillmereCore/Text/Numbers.hpp"

namespace quillmere {

namespace {

// Returned by reference for a missing column, so it needs static lifetime.
const SQLValue nullValue;

// 2^63 is exact as a double; every double below it (and at or above -2^63) fits.
constexpr double int64Bound = 9223372036854775808.0;

}  // namespace

const SQLValue& Row::operator[](std::string_view column) const {
    auto it = values.find(column);
    return it == values.end() ? nullValue : it->second;
}

std::optional<std::string> Row::string(std::string_view column) const {
    return stringOf((*this)[column]);
}

std::optional<std::int64_t> Row::int_(std::string_view column) const {
    return intOf((*this)[column]);
}

std::optional<double> Row::double_(std::string_view column) const {
    return doubleOf((*this)[column]);
}

std::optional<std::string> Row::stringOf(const SQLValue& v) {
    if (auto t = v.textValue())
        return *t;
    if (auto i = v.intValue())
        return std::to_string(*i);
    if (auto d = v.doubleValue())
        return numbers::formatShortest(*d);
    return std::nullopt;
}

std::optional<std::int64_t> Row::intOf(const SQLValue& v) {
    if (auto i = v.intValue())
        return *i;
    if (auto d = v.doubleValue()) {
        // Checked before the cast, since converting a double outside the 64-bit range is undefined
        // behaviour. The upper test is `>=` because 2^63 itself does not fit, while -2^63 does.
        if (!std::isfinite(*d) || *d >= int64Bound || *d < -int64Bound)
            return std::nullopt;
        return static_cast<std::int64_t>(*d);  // truncates toward zero
    }
    if (auto t = v.textValue())
        return numbers::parseInt64(*t);
    return std::nullopt;
}

std::optional<double> Row::doubleOf(const SQLValue& v) {
    if (auto d = v.doubleValue())
        return *d;
    if (auto i = v.intValue())
        return static_cast<double>(*i);
    if (auto t = v.textValue())
        return numbers::parseDouble(*t);
    return std::nullopt;
}

std::optional<Date> Row::date(std::string_view column) const {
    if (auto d = double_(column))
        return Date(*d);
    return std::nullopt;
}

bool Row::bool_(std::string_view column) const {
    // REAL 0.5 truncates to 0 and reads as false; TEXT "2" reads as true.
    auto i = int_(column);
    return i && *i != 0;
}

std::optional<Blob> Row::blob(std::string_view column) const {
    if (auto b = (*this)[column].blobValue())
        return *b;
    return std::nullopt;
}

}  // namespace quillmere
