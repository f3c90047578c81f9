#pragma once

#include <filesystem>
#include <vector>

#include "QuillmereCore/Records/TimeRange.hpp"

namespace quillmere {

/// Finds where people speak in an audio file, in any language: the chunk speech detection asks
/// it for each chunk. Implemented by `VoiceActivityDetector`; tests use a scripted fake.
class SpeechDetecting {
public:
    virtual ~SpeechDetecting() = default;
    /// The stretches with speech, in seconds from the file's start, in time order and apart;
    /// empty for a file without speech. Throws EngineError (audio) for a file it cannot read.
    virtual std::vector<TimeRange> detect(const std::filesystem::path& audio) = 0;
};

}  // namespace quillmere
