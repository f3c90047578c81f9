/*
 * Turns a cluster's summed statistics into mean shifts once, then compares clusters from those
 * sums alone, without going back to their frames.
 */
#include "QuillmerePipeline/Speakers/AdaptedVoice.hpp"

#include <algorithm>
#include <utility>

#include "QuillmerePipeline/Speakers/Framing.hpp"

namespace quillmere::diarization {

AdaptedVoice::AdaptedVoice(BackgroundStats s, double relevance) : stats(std::move(s)) {
    frames = std::max(stats.frames(), 1.0);
    shift.resize(stats.offsets.size());
    // `relevance` holds back components with few frames: with 16, an offset sum of 10 over 4
    // frames gives 10 / 20 = 0.5, not 2.5.
    for (std::size_t c = 0; c < stats.counts.size(); ++c)
        for (std::size_t d = 0; d < dimension; ++d)
            shift[c * dimension + d] =
                stats.offsets[c * dimension + d] / (stats.counts[c] + relevance);
}

double AdaptedVoice::gainOn(const AdaptedVoice& other) const {
    double gain = 0;
    for (std::size_t c = 0; c < other.stats.counts.size(); ++c) {
        double linear = 0, square = 0;
        for (std::size_t d = 0; d < dimension; ++d) {
            const double s = shift[c * dimension + d];
            linear += other.stats.offsets[c * dimension + d] * s;
            square += s * s;
        }
        // Log-likelihood gain of the shifted mean over the unshifted one: a shift of 1 with sum 2
        // over 2 frames gives 2 - 1 = 1.
        gain += linear - 0.5 * other.stats.counts[c] * square;
    }
    return gain / other.frames;
}

double crossLikelihood(const AdaptedVoice& a, const AdaptedVoice& b) {
    return a.gainOn(b) + b.gainOn(a);
}

}  // namespace quillmere::diarization
