#pragma once

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// Bytes as stored in a BLOB column.
using Blob = std::vector<std::uint8_t>;

/// One value of a column or of a statement argument: integer, real, text, blob or NULL.
///
/// Two values are equal when they are of the same kind with equal payloads: reals by
/// floating-point equality (a NaN equals nothing), texts under Unicode canonical equivalence,
/// blobs byte by byte. Values of different kinds are never equal (`int_(1)` is not `double_(1)`).
class SQLValue {
public:
    enum class Kind { int_, double_, text, blob, null };

    SQLValue() = default;  // NULL

    static SQLValue int_(std::int64_t value) { return SQLValue(Storage(value)); }
    static SQLValue double_(double value) { return SQLValue(Storage(value)); }
    static SQLValue text(std::string value) { return SQLValue(Storage(std::move(value))); }
    static SQLValue blob(Blob value) { return SQLValue(Storage(std::move(value))); }
    static SQLValue null() { return SQLValue(); }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    /// The payload when the value is of that kind, nullptr otherwise.
    const std::int64_t* intValue() const { return std::get_if<std::int64_t>(&storage_); }
    const double* doubleValue() const { return std::get_if<double>(&storage_); }
    const std::string* textValue() const { return std::get_if<std::string>(&storage_); }
    const Blob* blobValue() const { return std::get_if<Blob>(&storage_); }

    /// A short text for test traces and diagnostics, e.g. `int(3)`, `text("a")`, `blob(2 bytes)`.
    std::string debugText() const;

    bool operator==(const SQLValue& other) const;

private:
    // The order of the alternatives is the order of `Kind`.
    using Storage = std::variant<std::int64_t, double, std::string, Blob, std::monostate>;
    explicit SQLValue(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_{std::monostate{}};
};

/// Writes `debugText()`, so that test failures show values readably.
std::ostream& operator<<(std::ostream& out, const SQLValue& value);

// The types that bind to statement arguments. `sqlValue(x)` gives the value bound for `x`:
// integers as `int_`, reals as `double_`, texts as `text`, bools as 1 or 0, bytes as `blob`, points
// in time as REAL seconds since 1970, and an `SQLValue` as itself.
template <std::integral T>
requires(!std::same_as<T, bool>) SQLValue sqlValue(T value) {
    return SQLValue::int_(static_cast<std::int64_t>(value));
}
inline SQLValue sqlValue(bool value) { return SQLValue::int_(value ? 1 : 0); }
inline SQLValue sqlValue(double value) { return SQLValue::double_(value); }
inline SQLValue sqlValue(const char* value) { return SQLValue::text(value); }
inline SQLValue sqlValue(std::string_view value) { return SQLValue::text(std::string(value)); }
inline SQLValue sqlValue(const std::string& value) { return SQLValue::text(value); }
inline SQLValue sqlValue(const Blob& value) { return SQLValue::blob(value); }
inline SQLValue sqlValue(Date value) { return SQLValue::double_(value.secondsSince1970); }
inline SQLValue sqlValue(const SQLValue& value) { return value; }

/// A type whose values bind to statement arguments through `sqlValue`.
template <class T>
concept SQLConvertible = requires(const T& v) {
    { sqlValue(v) } -> std::same_as<SQLValue>;
};

/// One statement argument: any `SQLConvertible` value, an optional one (absent binds NULL), or
/// `std::nullopt` (NULL).
class Argument {
public:
    template <class T>
    requires SQLConvertible<T> Argument(const T& value)
        : value_(sqlValue(value)) {}  // NOLINT: implicit on purpose
    template <class T>
    requires SQLConvertible<T> Argument(const std::optional<T>& value)  // NOLINT
        : value_(value ? sqlValue(*value) : SQLValue::null()) {}
    Argument(std::nullopt_t) {}  // NOLINT

    const SQLValue& value() const { return value_; }

private:
    SQLValue value_;
};

/// Statement arguments, bound to the parameters 1, 2, … in order.
using Arguments = std::vector<Argument>;

}  // namespace quillmere
