#include "QuillmereRecorder/WatchedFolderKeys.hpp"

#include <algorithm>
#include <exception>

#include "QuillmereCore/Text/Json.hpp"

namespace quillmere::WatchedFolderKeys {

std::vector<std::string> decode(const std::optional<std::string>& text) {
    if (!text)
        return {};
    try {
        const Json array = Json::parse(*text);
        if (!array.is_array())
            return {};
        std::vector<std::string> keys;
        keys.reserve(array.size());
        for (const Json& key : array) {
            if (!key.is_string())
                return {};
            keys.push_back(key.get<std::string>());
        }
        return keys;
    } catch (const std::exception&) {
        return {};
    }
}

std::string encode(const std::vector<std::string>& keys) { return Json(keys).dump(); }

std::vector<std::string> trimmed(const std::vector<std::string>& sent,
                                 const std::vector<std::string>& added,
                                 const std::set<std::string>& present, std::size_t limit) {
    std::vector<std::string> all;
    all.reserve(sent.size() + added.size());
    std::set<std::string> seen;
    // The newest mention of a key decides its place, so walk from the end and keep first hits.
    for (auto it = added.rbegin(); it != added.rend(); ++it)
        if (seen.insert(*it).second)
            all.push_back(*it);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
        if (seen.insert(*it).second)
            all.push_back(*it);

    // Keys of files still there all stay; the room left under the limit goes to the newest
    // keys of files that have gone, which matter only if such a file comes back unchanged.
    const auto presentCount = static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const auto& key) { return present.contains(key); }));
    std::size_t room = limit > presentCount ? limit - presentCount : 0;
    std::vector<std::string> kept;
    for (const std::string& key : all) {
        if (present.contains(key)) {
            kept.push_back(key);
        } else if (room > 0) {
            kept.push_back(key);
            --room;
        }
    }
    return {kept.rbegin(), kept.rend()};
}

}  // namespace quillmere::WatchedFolderKeys
