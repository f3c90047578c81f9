#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

/// An offline speaker-diarization engine: what `SpeakerDiarizer` needs of one. Implemented by
/// `ClassicDiarizer`; tests use a scripted one.
class DiarizationEngine {
public:
    /// One stretch of one speaker.
    struct Segment {
        std::string speaker;
        std::vector<float> embedding;  // possibly empty
        float start = 0;               // seconds from the start of the audio
        float end = 0;
        bool operator==(const Segment&) const = default;
    };
    struct Result {
        std::vector<Segment> segments;
        /// A voice print per speaker id, when the engine gives them.
        std::optional<std::map<std::string, std::vector<float>>> speakerEmbeddings;
        bool operator==(const Result&) const = default;
    };
    /// Units done, units in total.
    using Progress = std::function<void(int, int)>;

    virtual ~DiarizationEngine() = default;
    /// Makes ready what the engine needs, looking for files in `modelsFolder`; throws when
    /// something is missing or cannot be set up.
    virtual void prepare(const std::filesystem::path& modelsFolder) = 0;
    /// Tells the speakers of an audio file apart; throws when the file cannot be read.
    virtual Result process(const std::filesystem::path& audio, const Progress& progress) = 0;
};

}  // namespace quillmere
