#pragma once

#include <vector>

#include "QuillmereCore/TimeRange.hpp"
#include "QuillmerePipeline/Engines/DiarizationEngine.hpp"

namespace quillmere {

/// A diarizer that needs no model files: the voice-activity detector finds speech, each stretch
/// is cut into pieces of about `pieceSeconds`, each piece is described by the mean and spread of
/// its mel-cepstral coefficients (normalised over the recording's speech, so that the room and
/// the microphone fall away), and the pieces are grouped by average-linkage clustering on cosine
/// similarity until no two groups are at least `mergeSimilarity` alike. Speakers are "S1", "S2",
/// … in order of first appearance; each one's voice print is the mean direction of its pieces.
class ClassicDiarizer : public DiarizationEngine {
public:
    struct Options {
        double pieceSeconds = 1.5;
        /// Calibrated on generated conversations of two and three voices: every value from 0 to 0.2
        /// told them apart; 0.3 already split one voice in two.
        float mergeSimilarity = 0.1f;
    };

    ClassicDiarizer() = default;
    explicit ClassicDiarizer(Options options) : options_(options) {}

    /// Checks that the transform and the detector can be set up.
    void prepare(const std::filesystem::path& modelsFolder) override;
    Result process(const std::filesystem::path& audio, const Progress& progress) override;
    /// The same over 16 kHz mono sound.
    Result process(const std::vector<float>& samples, const Progress& progress) const;

    /// Number of coefficients per frame (the first, loudness, left out).
    static constexpr int coefficients = 19;

private:
    Options options_;
};

}  // namespace quillmere
