#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {

/// Where a conversation's audio is to be found: the file of its first recording.
struct AudioLocation {
    std::int64_t conversationID = 0;
    /// Full path of the audio file, when the recording has one.
    std::optional<std::string> path;
    /// The recording's position in the conversation, in seconds.
    double offset = 0;
    double duration = 0;
    /// The audio file exists.
    bool available = false;
    /// User-facing text saying why the audio cannot be played.
    std::optional<std::string> reason;

    bool operator==(const AudioLocation&) const = default;
};

/// JSON object keyed by the field names; absent optionals are left out and may be missing when
/// reading. Reading throws the JSON library's error for a missing or ill-typed required key.
void to_json(Json& json, const AudioLocation& location);
void from_json(const Json& json, AudioLocation& location);

}  // namespace quillmere
