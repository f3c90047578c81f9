#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

using Json = nlohmann::json;  // objects keep their keys sorted

namespace json {

/// Parses JSON text; absent when it is not valid JSON (never throws).
std::optional<Json> parse(std::string_view text);

/// Compact form: no white space, keys sorted, a "/" inside a string written as "\/".
std::string compact(const Json& value);

/// Pretty form for files and HTTP bodies: two-space indent, keys sorted, "/" escaped as in
/// `compact`.
std::string pretty(const Json& value);

/// A date as its ISO 8601 text in UTC with whole seconds.
Json date(Date d);
/// A date read from an ISO 8601 string; absent for anything else.
std::optional<Date> readDate(const Json& value);

}  // namespace json
}  // namespace quillmere
