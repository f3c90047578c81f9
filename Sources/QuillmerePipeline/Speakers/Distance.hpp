#pragma once

#include "QuillmerePipeline/Speakers/Gaussian.hpp"

namespace quillmere::diarization {

/// How far apart two groups of frames are, whatever their sizes: the gain in log-likelihood per
/// frame of describing an even mixture of the two by one Gaussian each rather than by one
/// Gaussian for both, log|½Σa + ½Σb + ¼ΔΔᵀ| − ½ log|Σa| − ½ log|Σb| (Δ the difference of the
/// means), on covariances with their correlations halved. Unlike the information criterion it
/// does not grow with the amount of speech, so two long stretches of one voice, each with its
/// own words, do not drift apart as they grow.
struct Distance {
    double cepstral = 0;
    /// The same in the voices' pitch alone; 0 when either has too few voiced frames to say.
    double pitch = 0;

    double total(double pitchWeight) const { return cepstral + pitchWeight * pitch; }
};

Distance distance(const Gaussian& a, const Gaussian& b);

}  // namespace quillmere::diarization
