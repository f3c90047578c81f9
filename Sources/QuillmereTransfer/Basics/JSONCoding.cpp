/*
 * Writes JSON values as text and reads typed fields back, reporting failures as JSONError. Writing
 * first walks the value for numbers JSON cannot express, then makes a trial dump to find bad
 * UTF-8, and only then formats. Reading takes two steps: a lookup checks that the holder is an
 * object and treats null as missing, then a reader checks the value's type. The optional forms
 * share those readers, so they still throw when a value is present but has the wrong type.
 */
#include "QuillmereTransfer/Basics/JSONCoding.hpp"

#include <cmath>
#include <limits>

namespace quillmere {
namespace {

// The JSON library's dump writes NaN and infinity as null, so they are searched for, at any depth,
// before text is made. Strings pass here because the strict dump in text() checks them.
void checkEncodable(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_float:
        if (!std::isfinite(value.get<double>()))
            throw JSONError("JSON に書けません（有限でない数があります）");
        break;
    case Json::value_t::string:
        break;
    case Json::value_t::object:
        for (const auto& [key, member] : value.items())
            checkEncodable(member);
        break;
    case Json::value_t::array:
        for (const auto& member : value)
            checkEncodable(member);
        break;
    default:
        break;
    }
}

std::string keyText(std::string_view key) { return "\"" + std::string(key) + "\""; }

[[noreturn]] void missing(std::string_view key) {
    throw JSONError("JSON が読めません（" + keyText(key) + " がありません）");
}

[[noreturn]] void wrongType(std::string_view key) {
    throw JSONError("JSON が読めません（" + keyText(key) + " の型が違います）");
}

}  // namespace

std::string JSONEncoder::text(const Json& value) const {
    checkEncodable(value);
    // The dumped text is discarded; this call runs only for the exception it may throw.
    try {
        // A strict dump refuses text that is not UTF-8 instead of replacing it.
        (void)value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        throw JSONError("JSON に書けません（UTF-8 でない文字列があります）");
    }
    return style_ == Style::box ? json::pretty(value) : json::compact(value);
}

namespace JSONDecoder {

Json parse(std::string_view text) {
    auto value = json::parse(text);
    if (!value)
        throw JSONError("JSON として読めません");
    return std::move(*value);
}

// The result refers into `object`, so it must not be used after that object is gone or the member
// is removed.
const Json& required(const Json& object, std::string_view key) {
    if (!object.is_object())
        throw JSONError("JSON が読めません（オブジェクトではありません）");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        missing(key);
    return *it;
}

const Json* optional(const Json& object, std::string_view key) {
    if (!object.is_object())
        throw JSONError("JSON が読めません（オブジェクトではありません）");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

namespace {

std::string readString(const Json& v, std::string_view key) {
    if (!v.is_string())
        wrongType(key);
    return v.get<std::string>();
}

// Integers are accepted too, but those beyond 2^53 may be rounded to the nearest double.
double readNumber(const Json& v, std::string_view key) {
    if (!v.is_number())
        wrongType(key);
    return v.get<double>();
}

std::int64_t readInt64(const Json& v, std::string_view key) {
    if (v.is_number_integer()) {
        // Without this check, 9223372036854775808 would wrap to a negative number in the
        // conversion.
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            wrongType(key);
        return v.get<std::int64_t>();
    }
    // An integral number written with a fraction part ("3.0") still names a whole number.
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The lower bound is -2^63 and the upper is 2^63, which must itself be excluded. The
        // largest int64 has no exact double and would round up to 2^63, so comparing against it
        // with <= would let an overflowing cast through. 3.5 fails the floor test.
        if (std::isfinite(d) && d == std::floor(d) && d >= -9.2233720368547758e18 &&
            d < 9.2233720368547758e18)
            return static_cast<std::int64_t>(d);
    }
    wrongType(key);
}

Date readDate(const Json& v, std::string_view key) {
    if (!v.is_string())
        wrongType(key);
    const auto d = json::readDate(v);
    // Text that is not a date has the right type, so the error quotes the value. badValue does not
    // return, so `d` holds a date after this check.
    if (!d)
        badValue(key, v.get<std::string>());
    return *d;
}

}  // namespace

std::string string(const Json& object, std::string_view key) {
    return readString(required(object, key), key);
}
std::int64_t int64(const Json& object, std::string_view key) {
    return readInt64(required(object, key), key);
}
double number(const Json& object, std::string_view key) {
    return readNumber(required(object, key), key);
}
bool boolean(const Json& object, std::string_view key) {
    const Json& v = required(object, key);
    // Nothing is converted: 0, 1 and "true" are all refused.
    if (!v.is_boolean())
        wrongType(key);
    return v.get<bool>();
}
Date date(const Json& object, std::string_view key) { return readDate(required(object, key), key); }

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
    const Json* v = optional(object, key);
    if (!v)
        return std::nullopt;
    return readString(*v, key);
}
std::optional<double> optionalNumber(const Json& object, std::string_view key) {
    const Json* v = optional(object, key);
    if (!v)
        return std::nullopt;
    return readNumber(*v, key);
}
std::optional<Date> optionalDate(const Json& object, std::string_view key) {
    const Json* v = optional(object, key);
    if (!v)
        return std::nullopt;
    return readDate(*v, key);
}

void badValue(std::string_view key, std::string_view value) {
    throw JSONError("JSON が読めません（" + keyText(key) + " の値 \"" + std::string(value) +
                    "\" は使えません）");
}

}  // namespace JSONDecoder
}  // namespace quillmere
