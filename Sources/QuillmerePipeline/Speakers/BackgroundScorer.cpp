/*
 * Scores frames under a Gaussian mixture with diagonal variances. The constructor works out what
 * does not depend on the frame, and `add` uses it to share a frame among the components. The model
 * is held by reference and must outlive the scorer; `log_` is scratch space that `add` overwrites,
 * so one scorer must not serve two threads at once.
 */
#include "QuillmerePipeline/Speakers/BackgroundScorer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "QuillmerePipeline/Speakers/Framing.hpp"

namespace quillmere::diarization {

BackgroundScorer::BackgroundScorer(const SpeakerBackgroundModel& model)
    : model_(model), inverseSpread_(model.means.size()), constant_(model.components),
      log_(model.components) {
    for (std::size_t c = 0; c < model.components; ++c) {
        double logDeterminant = 0;
        for (std::size_t d = 0; d < dimension; ++d) {
            const double v = model.variances[c * dimension + d];
            inverseSpread_[c * dimension + d] = static_cast<float>(1 / std::sqrt(v));
            logDeterminant += std::log(v);
        }
        // The part of the component's log density that is the same for any frame; `add` only
        // subtracts half the squared distance.
        constant_[c] = static_cast<float>(std::log(model.weights[c]) - 0.5 * logDeterminant -
                                          0.5 * dimension * std::log(2 * std::numbers::pi));
    }
}

double BackgroundScorer::add(const float* x, BackgroundStats& stats) {
    const std::size_t n = model_.components;
    if (stats.counts.empty()) {
        stats.counts.assign(n, 0.0f);
        stats.offsets.assign(n * dimension, 0.0f);
    }
    float most = -std::numeric_limits<float>::infinity();
    for (std::size_t c = 0; c < n; ++c) {
        float q = 0;
        const float* m = &model_.means[c * dimension];
        const float* s = &inverseSpread_[c * dimension];
        for (std::size_t d = 0; d < dimension; ++d) {
            const float z = (x[d] - m[d]) * s[d];
            q += z * z;
        }
        log_[c] = constant_[c] - 0.5f * q;
        most = std::max(most, log_[c]);
    }
    // Relative to the best component, whose term is exp(0) = 1, the sum cannot underflow to zero
    // even when the densities themselves would.
    double total = 0;
    for (std::size_t c = 0; c < n; ++c)
        total += std::exp(static_cast<double>(log_[c] - most));
    for (std::size_t c = 0; c < n; ++c) {
        const auto share =
            static_cast<float>(std::exp(static_cast<double>(log_[c] - most)) / total);
        // Tiny shares are dropped from the statistics, so a frame may add slightly less than 1 to
        // the counts; its returned likelihood still includes them.
        if (share < 1e-4f)
            continue;
        stats.counts[c] += share;
        const float* m = &model_.means[c * dimension];
        const float* s = &inverseSpread_[c * dimension];
        float* g = &stats.offsets[c * dimension];
        for (std::size_t d = 0; d < dimension; ++d)
            g[d] += share * (x[d] - m[d]) * s[d];
    }
    return most + std::log(total);
}

}  // namespace quillmere::diarization
