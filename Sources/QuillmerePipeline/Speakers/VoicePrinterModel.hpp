#pragma once

#include <cstddef>
#include <vector>

namespace quillmere {

/// What the voice printer learned from many voices: a background of voices (a Gaussian mixture
/// with diagonal covariances over normalised cepstra) and the linear map from a voice's
/// adaptation of that background to its print.
struct VoicePrinterModel {
    int components = 0;
    int featureSize = 0;
    std::vector<float> weights;    // components
    std::vector<float> means;      // components × featureSize
    std::vector<float> variances;  // components × featureSize
    /// The mean adaptation of the training voices, taken off every voice's before the map.
    std::vector<float> centre;  // components × featureSize
    /// Rows of the map, each components × featureSize long: between-speaker directions scaled
    /// so that one speaker's own variation (recordings, channels, noise) has unit variance.
    std::vector<float> projection;
    /// The constant element put after the mapped voice before the print is scaled to unit
    /// length: it sets where unrelated voices land on the cosine scale of the fixed rules.
    float offset = 0;

    std::size_t rows() const {
        return components > 0 && featureSize > 0
                   ? projection.size() / (static_cast<std::size_t>(components) * featureSize)
                   : 0;
    }

    /// The model trained on LibriSpeech samples (CC BY 4.0) that ships with the program
    /// (Speakers/Models/voice-printer.txt, compiled in).
    static const VoicePrinterModel& trained();
};

}  // namespace quillmere
