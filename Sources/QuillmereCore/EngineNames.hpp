#pragma once

#include <string>
#include <string_view>

namespace quillmere::EngineNames {

/// The short display name of a transcription engine: "apple" → "Apple", "whisper" → "Whisper";
/// every other text unchanged (exact, case-sensitive).
inline std::string short_(std::string_view engine) {
    if (engine == "apple")
        return "Apple";
    if (engine == "whisper")
        return "Whisper";
    return std::string(engine);
}

}  // namespace quillmere::EngineNames
