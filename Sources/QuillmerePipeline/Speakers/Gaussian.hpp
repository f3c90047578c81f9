#pragma once

#include <vector>

#include "QuillmerePipeline/Speakers/Moments.hpp"

namespace quillmere::diarization {

/// Covariances are estimated from a few hundred frames at most per piece; the small ridge keeps
/// them invertible without moving any real spread (coefficients are in units of the recording's
/// own spread).
constexpr double ridge = 1e-3;

/// The Cholesky factor (lower triangle, row by row) of a covariance with the ridge added, and the
/// logarithm of its determinant.
double choleskyLogDeterminant(std::vector<double> covariance, std::vector<double>* factorOut);

/// The covariance with its off-diagonal half: a model between the full one, which tells apart
/// voices that differ in how their coefficients move together, and the diagonal one, which is
/// steadier on a few seconds of speech.
std::vector<double> shrunk(std::vector<double> covariance);

/// A full-covariance Gaussian of a group of frames.
struct Gaussian {
    std::vector<double> mean;
    std::vector<double> covariance;
    std::vector<double> inverse;  // of the covariance, and its log-determinant, when asked for
    double logDeterminant = 0;
    double shrunkLogDeterminant = 0;  // with the correlations between coefficients halved
    double pitchFrames = 0, pitchMean = 0, pitchVariance = 0;

    explicit Gaussian(const Moments& m, bool inverted = false);

    /// Mean log-likelihood per frame of the frames summed in `m`, up to a constant shared by
    /// every Gaussian: −½ (log|Σ| + mean over the frames of (x − μ)ᵀ Σ⁻¹ (x − μ)).
    double meanLogLikelihood(const Moments& m) const;
};

}  // namespace quillmere::diarization
