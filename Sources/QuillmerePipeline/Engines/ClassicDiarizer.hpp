#pragma once

#include <vector>

#include "QuillmereCore/TimeRange.hpp"
#include "QuillmerePipeline/Engines/DiarizationEngine.hpp"

namespace quillmere {

/// A diarizer that needs no model files: the voice-activity detector finds speech, each stretch
/// is cut into pieces of about `pieceSeconds`, and each piece's mel-cepstral frames (its quiet
/// frames left out) are taken as one full-covariance Gaussian. Pieces are merged, the cheapest
/// pair first, while the Bayesian information criterion says one Gaussian describes a pair
/// better than two: the test weighs the pair's own spread, so one voice stays one however much
/// its sounds vary from word to word. Voices with less than
/// `shortestSpeakerSeconds` of speech join the nearest, and every piece finally goes to the
/// voice whose Gaussian explains it best. Speakers are "S1", "S2", … in order of first
/// appearance; each one's voice print is the mean direction of its pieces' mean and spread of
/// coefficients normalised over the recording, so that the room and the microphone fall away.
class ClassicDiarizer : public DiarizationEngine {
public:
    struct Options {
        double pieceSeconds = 1.5;
        /// Weight of the information criterion's price for a second voice's model. Calibrated on
        /// generated conversations and the real recording: from 2 to 3 every single voice stayed
        /// one (at 2 a 50 s monologue already split) and two and three voices were told apart
        /// (at 3.5 two of three voices merged).
        double penaltyWeight = 2.75;
        /// A voice with less speech than this joins the one it is most like.
        double shortestSpeakerSeconds = 1.0;
        /// Frames this far below the recording's loud speech are left out.
        double quietDecibels = 30;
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
