#pragma once

#include <vector>

#include "QuillmerePipeline/Speakers/BackgroundStats.hpp"

namespace quillmere::diarization {

/// A cluster's model: the background model's means moved towards its own frames, the more the
/// more of them a component took (maximum a posteriori adaptation); only the offsets are kept.
struct AdaptedVoice {
    BackgroundStats stats;
    std::vector<double> shift;  // per component and coefficient, in units of the spread
    double frames = 0;

    AdaptedVoice(BackgroundStats s, double relevance);

    /// How much better than voices in general this model explains the frames of `other`, per
    /// frame (from the background model's share of each frame to each component).
    double gainOn(const AdaptedVoice& other) const;
};

/// The cross-likelihood ratio of two clusters: how much better each one's model explains the
/// other's frames than voices in general do, per frame. One voice scores above nothing; two
/// voices below, whatever the amount of speech.
double crossLikelihood(const AdaptedVoice& a, const AdaptedVoice& b);

}  // namespace quillmere::diarization
