#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {

// Every enumeration of the library is stored and sent as its raw text. Each one declares
// `std::string_view toRaw(E)` beside itself and specializes the two templates below.

/// The case whose raw text is exactly `raw` (case-sensitive); absent for any other text.
template <class E> std::optional<E> fromRaw(std::string_view raw);

/// All cases in declaration order.
template <class E> std::span<const E> allCases();

/// JSON form of an enumeration: a string holding its raw text. Reading a string that matches no
/// raw text, or anything but a string, throws the JSON library's `type_error`.
template <class E> void writeRawJson(Json& json, E value) { json = std::string(toRaw(value)); }
template <class E> void readRawJson(const Json& json, E& value) {
    if (!json.is_string()) {
        throw Json::type_error::create(
            302, "type must be string, but is " + std::string(json.type_name()), &json);
    }
    const auto& text = json.get_ref<const std::string&>();
    auto parsed = fromRaw<E>(text);
    if (!parsed)
        throw Json::type_error::create(302, "unknown value \"" + text + "\"", &json);
    value = *parsed;
}

}  // namespace quillmere
