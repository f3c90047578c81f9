/*
 * Scores how unlike two groups are by pooling them half and half and comparing the log-determinant
 * of the pool with the mean of their own, so identical groups score 0. The cepstral part reuses
 * the determinants stored by the Gaussian constructor, and the pitch part follows the same formula
 * in one dimension.
 */
#include "QuillmerePipeline/Speakers/Distance.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace quillmere::diarization {

Distance distance(const Gaussian& a, const Gaussian& b) {
    std::vector<double> mixed(dimension * dimension);
    for (std::size_t i = 0; i < dimension; ++i)
        for (std::size_t j = 0; j < dimension; ++j) {
            const double di = a.mean[i] - b.mean[i], dj = a.mean[j] - b.mean[j];
            // The pooled mean lies half the difference from each group's, hence the quarter of the
            // product.
            mixed[i * dimension + j] =
                0.5 * (a.covariance[i * dimension + j] + b.covariance[i * dimension + j]) +
                0.25 * di * dj;
        }
    Distance d;
    d.cepstral = choleskyLogDeterminant(shrunk(std::move(mixed)), nullptr) -
                 0.5 * (a.shrunkLogDeterminant + b.shrunkLogDeterminant);
    if (a.pitchFrames >= minimumPitchFrames && b.pitchFrames >= minimumPitchFrames) {
        // A spread of 5 % in frequency at the least: one steady note is not a voice.
        constexpr double pitchRidge = 0.05 * 0.05;
        const double va = a.pitchVariance + pitchRidge, vb = b.pitchVariance + pitchRidge;
        const double delta = a.pitchMean - b.pitchMean;
        // With both variances 0 and means 0.1 apart this is log(0.005) − log(0.0025), about 0.69.
        d.pitch = std::log(0.5 * va + 0.5 * vb + 0.25 * delta * delta) -
                  0.5 * (std::log(va) + std::log(vb));
    }
    return d;
}

}  // namespace quillmere::diarization
