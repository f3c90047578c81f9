#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "QuillmereCore/Records/Segment.hpp"

namespace quillmere {

/// The Whisper engine as the pipeline calls it ("whisper"). Implemented by `WhisperTranscriber`;
/// tests use a scripted fake.
class WhisperTranscribing {
public:
    using Progress = std::function<void(double)>;
    virtual ~WhisperTranscribing() = default;

    /// Transcribes the audio file with the variant's model (loaded once and kept for later calls
    /// with the same variant) in the locale's language. Lines come in time order without a
    /// speaker. Progress, from the engine's threads, stays at or below 0.99 while it works and
    /// ends with exactly one 1.0. Throws EngineError (modelMissing, modelDamaged, modelLoad,
    /// audio, engine, cancelled when `stop` was requested).
    virtual std::vector<SegmentDraft> transcribe(const std::filesystem::path& audio,
                                                 std::string_view locale, std::string_view variant,
                                                 const Progress& progress = {},
                                                 std::stop_token stop = {}) = 0;
    /// Gives the loaded model's memory back; nothing happens when none is loaded.
    virtual void unload() = 0;
};

}  // namespace quillmere
