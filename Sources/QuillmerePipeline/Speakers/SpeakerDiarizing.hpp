#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "QuillmereCore/Speakers/SpeakerRecords.hpp"

namespace quillmere {

/// Speaker diarization as the pipeline calls it. Implemented by `SpeakerDiarizer`; tests use a
/// scripted fake.
class SpeakerDiarizing {
public:
    using Progress = std::function<void(double)>;
    virtual ~SpeakerDiarizing() = default;

    /// Makes the engine ready and keeps it so. Throws the engine's error, or QuillmereError 30
    /// while a failed preparation is less than 600 seconds old.
    virtual void prepare() = 0;
    /// One speaker per voice found in the file, labels in text order, each with its turns and a
    /// valid voice print when there is one. Progress stays at or below 0.99 until a last 1.0.
    /// Throws as `prepare` does, or the engine's processing error.
    virtual std::vector<DiarizedSpeaker> diarize(const std::filesystem::path& audio,
                                                 const Progress& progress = {}) = 0;
    /// Lets the engine go; a diarization still running finishes with it.
    virtual void unload() = 0;
};

}  // namespace quillmere
