#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereCore/SQL/SQLValue.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// One result row: each result column's value by column name. When a statement names two columns
/// alike, the later one is kept.
///
/// The typed accessors never fail: a missing column, NULL or a value that does not convert gives
/// absent (false for `bool_`).
class Row {
public:
    using Values = std::map<std::string, SQLValue, std::less<>>;

    Row() = default;
    explicit Row(Values values) : values(std::move(values)) {}

    Values values;

    /// The stored value; NULL when the row has no such column.
    const SQLValue& operator[](std::string_view column) const;

    /// TEXT as stored; INTEGER as its decimal text; REAL as the shortest text that reads back as
    /// the same value, a whole number keeping ".0" ("2.0"). BLOB and NULL give absent.
    std::optional<std::string> string(std::string_view column) const;
    /// INTEGER as stored; REAL truncated toward zero (absent when not finite or outside the 64-bit
    /// range); TEXT when it is exactly an optional sign and ASCII digits, without overflow.
    std::optional<std::int64_t> int_(std::string_view column) const;
    /// REAL as stored; INTEGER converted; TEXT when the whole text is a number in the C locale.
    std::optional<double> double_(std::string_view column) const;
    /// `double_` read as seconds since 1970.
    std::optional<Date> date(std::string_view column) const;
    /// True when `int_` is present and not 0.
    bool bool_(std::string_view column) const;
    /// The bytes of a BLOB; anything else (a TEXT too) gives absent.
    std::optional<Blob> blob(std::string_view column) const;

    bool operator==(const Row&) const = default;

    /// The same readings of a value on its own, for values read by column position.
    static std::optional<std::string> stringOf(const SQLValue& value);
    static std::optional<std::int64_t> intOf(const SQLValue& value);
    static std::optional<double> doubleOf(const SQLValue& value);
};

}  // namespace quillmere
