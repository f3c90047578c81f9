/*
 * Carries an AudioLocation to and from a JSON object through the two functions the JSON library
 * finds by argument-dependent lookup. Four keys are required, while `path` and `reason` are
 * written only when set.
 */
#include "QuillmereCore/Records/AudioLocation.hpp"

namespace quillmere {

namespace {

std::optional<std::string> optionalText(const Json& json, const char* key) {
    auto it = json.find(key);
    // A null counts as absent, since converting it to a string would throw.
    if (it == json.end() || it->is_null())
        return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

void to_json(Json& json, const AudioLocation& location) {
    json = Json::object({{"conversationID", location.conversationID},
                         {"offset", location.offset},
                         {"duration", location.duration},
                         {"available", location.available}});
    if (location.path)
        json["path"] = *location.path;
    if (location.reason)
        json["reason"] = *location.reason;
}

void from_json(const Json& json, AudioLocation& location) {
    // Fields are assigned one by one, so a throw at a later key leaves the earlier ones already
    // overwritten.
    location.conversationID = json.at("conversationID").get<std::int64_t>();
    location.path = optionalText(json, "path");
    location.offset = json.at("offset").get<double>();
    location.duration = json.at("duration").get<double>();
    location.available = json.at("available").get<bool>();
    location.reason = optionalText(json, "reason");
}

}  // namespace quillmere
