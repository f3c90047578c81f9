#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereTransfer/Basics/Bytes.hpp"

namespace quillmere {

/// A JSON text that cannot be read as the record asked for (not JSON, a required key missing, a
/// value of the wrong type or outside its set), or a value that has no JSON text.
class JSONError : public std::exception {
public:
    explicit JSONError(std::string description) : description_(std::move(description)) {}
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

/// The two JSON writing styles of the transfer protocol. Both sort object keys, write dates as
/// ISO 8601 in UTC with whole seconds (`json::date`) and write "/" as "\/"; `box` is
/// pretty-printed (files and HTTP bodies), `compact` has no white space at all (route headers
/// and envelope metadata, whose bytes are authenticated).
///
/// A record is written through its `to_json` (found by argument-dependent lookup); a value that
/// holds a non-finite number or text that is not UTF-8 has no JSON text and fails with a
/// `JSONError` rather than being written changed.
class JSONEncoder {
public:
    enum class Style { box, compact };

    static JSONEncoder box() { return JSONEncoder(Style::box); }
    static JSONEncoder compact() { return JSONEncoder(Style::compact); }

    Style style() const { return style_; }

    std::string text(const Json& value) const;
    template <class T> std::string encode(const T& value) const {
        const Json j = value;
        return text(j);
    }
    template <class T> Bytes data(const T& value) const { return bytesOf(encode(value)); }

private:
    explicit JSONEncoder(Style style) : style_(style) {}
    Style style_;
};

/// The reader side: parsing and the checked field reads that every record's `from_json` uses,
/// so that every reading failure is one `JSONError` naming the key.
namespace JSONDecoder {

/// Parses the text; not JSON is a `JSONError`.
Json parse(std::string_view text);
inline Json parse(ByteView bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

/// Parses and reads a record through its `from_json`.
template <class T> T decode(std::string_view text) { return parse(text).template get<T>(); }
template <class T> T decode(ByteView bytes) { return parse(bytes).template get<T>(); }

/// The value under a required key of an object.
const Json& required(const Json& object, std::string_view key);
/// The value under a key, or absent when the key is missing (a JSON null counts as missing).
const Json* optional(const Json& object, std::string_view key);

std::string string(const Json& object, std::string_view key);
std::int64_t int64(const Json& object, std::string_view key);
double number(const Json& object, std::string_view key);
bool boolean(const Json& object, std::string_view key);
Date date(const Json& object, std::string_view key);

std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::optional<double> optionalNumber(const Json& object, std::string_view key);
std::optional<Date> optionalDate(const Json& object, std::string_view key);

/// A failure for a value that has the right type but is not one of the allowed ones.
[[noreturn]] void badValue(std::string_view key, std::string_view value);

}  // namespace JSONDecoder
}  // namespace quillmere
