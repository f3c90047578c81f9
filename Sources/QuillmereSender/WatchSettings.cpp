/*
 * Turns the watch settings into JSON text and back, and hashes them. Encoding runs from json()
 * through to_json; decoding runs from decode() through the JSON library into from_json, whose
 * helpers throw the library's own type error. decode() catches that error and returns the
 * defaults, so one bad value discards the whole text. The hash covers the same three members that
 * the defaulted equality compares.
 */
#include "QuillmereSender/WatchSettings.hpp"

#include <cmath>
#include <limits>

namespace quillmere {
namespace {

// Throws the library's exception type because decode() catches Json::exception; another type would
// pass through it.
[[noreturn]] void wrongType(const Json& value, std::string_view expected) {
    throw Json::type_error::create(
        302, "type must be " + std::string(expected) + ", but is " + std::string(value.type_name()),
        &value);
}

std::int64_t readMinutes(const Json& value) {
    // Tested first because is_number_integer() is true for unsigned values too, and
    // get<std::int64_t>() would turn one above the signed maximum into a negative number.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            wrongType(value, "a 64-bit integer");
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    // 60.0 is the whole number 60; 60.5 is no number of minutes.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bounds lie just inside the signed 64-bit range, about ±9.22e18, since converting a
        // double beyond it is undefined.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18)
            return static_cast<std::int64_t>(d);
    }
    wrongType(value, "integer");
}

}  // namespace

std::set<WatchAlerts::Kind> WatchSettings::allKinds() {
    const auto cases = allCases<WatchAlerts::Kind>();
    return {cases.begin(), cases.end()};
}

void to_json(Json& json, const WatchSettings& settings) {
    Json kinds = Json::array();
    for (auto kind : allCases<WatchAlerts::Kind>())
        if (settings.enabled.contains(kind))
            kinds.push_back(std::string(toRaw(kind)));
    json = Json::object();
    json["enabled"] = std::move(kinds);
    json["notConsumedMinutes"] = settings.notConsumedMinutes;
    json["quietWhilePresenting"] = settings.quietWhilePresenting;
}

void from_json(const Json& json, WatchSettings& settings) {
    if (!json.is_object())
        wrongType(json, "object");
    // Filled aside and assigned at the end, so a throw half way leaves the caller's settings as
    // they were.
    WatchSettings read;
    if (auto it = json.find("enabled"); it != json.end() && !it->is_null()) {
        if (!it->is_array())
            wrongType(*it, "array");
        // Without this the named kinds would join the full default set. An empty array therefore
        // watches nothing, while an absent one keeps the default.
        read.enabled.clear();
        for (const auto& name : *it) {
            if (!name.is_string())
                wrongType(name, "string");
            if (auto kind = fromRaw<WatchAlerts::Kind>(name.get_ref<const std::string&>()))
                read.enabled.insert(*kind);
        }
    }
    if (auto it = json.find("notConsumedMinutes"); it != json.end() && !it->is_null())
        read.notConsumedMinutes = readMinutes(*it);
    if (auto it = json.find("quietWhilePresenting"); it != json.end() && !it->is_null()) {
        if (!it->is_boolean())
            wrongType(*it, "boolean");
        read.quietWhilePresenting = it->get<bool>();
    }
    settings = std::move(read);
}

std::string WatchSettings::json() const {
    try {
        return json::compact(Json(*this));
    } catch (const std::exception&) {
        return "{}";
    }
}

WatchSettings WatchSettings::decode(const std::optional<std::string>& text) {
    if (!text)
        return {};
    const auto parsed = json::parse(*text);
    if (!parsed)
        return {};
    try {
        return parsed->get<WatchSettings>();
    } catch (const Json::exception&) {
        return {};
    }
}

}  // namespace quillmere

std::size_t std::hash<quillmere::WatchSettings>::operator()(
    const quillmere::WatchSettings& settings) const noexcept {
    // One bit per kind: kinds with the values 0 and 2 give binary 101, which is 5. Each value must
    // be below the bit width of std::size_t, or the shift is undefined.
    std::size_t bits = 0;
    for (auto kind : settings.enabled)
        bits |= std::size_t{1} << static_cast<unsigned>(kind);
    std::size_t h = std::hash<std::int64_t>{}(settings.notConsumedMinutes);
    h ^= bits + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<bool>{}(settings.quietWhilePresenting) + 0x9e3779b97f4a7c15ULL + (h << 6) +
         (h >> 2);
    return h;
}
