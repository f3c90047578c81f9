/*
 * Wraps nlohmann's parser and writer, plus date conversion, so that malformed JSON gives an absent
 * value and both writers share one slash escaping.
 */
#include "QuillmereCore/Text/Json.hpp"

namespace quillmere::json {
namespace {

// "/" only ever appears inside strings in JSON text, so escaping every one is exact.
std::string escapeSlashes(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/')
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::optional<Json> parse(std::string_view text) {
    // The last argument turns exceptions off; a syntax error then comes back as a discarded value.
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded())
        return std::nullopt;
    return v;
}

std::string compact(const Json& value) {
    // Invalid UTF-8 in a string is written as U+FFFD; the default handler would throw.
    return escapeSlashes(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string pretty(const Json& value) {
    return escapeSlashes(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

Json date(Date d) { return d.iso8601(); }

std::optional<Date> readDate(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    return Date::fromISO8601(value.get_ref<const std::string&>());
}

}  // namespace quillmere::json
