#pragma once

#include <filesystem>

#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// A closed chunk file, handed to whoever takes it over.
struct FinishedChunk {
    std::filesystem::path url;  // inside the writer's folder, "<lower-case uuid>.m4a"
    Date startedAt;             // wall-clock time of the first sample
    double duration = 0;        // frames written ÷ 16000
    double peak = 0;            // largest absolute sample in the file (mixed sound)
    double micPeak = 0;         // largest microphone-only peak among the buffers written
    bool operator==(const FinishedChunk&) const = default;
};

}  // namespace quillmere
