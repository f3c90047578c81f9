#pragma once

#include <string>
#include <string_view>

namespace quillmere::EngineNames {

/// The short display name of a transcription engine: "apple" (the system speech engine) →
/// "システム", "whisper" → "Whisper"; every other text unchanged (exact, case-sensitive).
inline std::string short_(std::string_view engine) {
    if (engine == "apple")
        return "システム";
    if (engine == "whisper")
        return "Whisper";
    return std::string(engine);
}

}  // namespace quillmere::EngineNames
