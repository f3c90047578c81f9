/*
 * Keeps running sums of frames, so that groups merge by addition and a Gaussian is estimated
 * without going back to the frames. `products` holds one triangle of a symmetric matrix, and
 * `estimate` must walk it in the order in which `add` filled it.
 */
#include "QuillmerePipeline/Speakers/Moments.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere::diarization {

void Moments::add(const float* x, float pitch, float loudness) {
    loudnessSum += loudness;
    loudnessSquares += static_cast<double>(loudness) * loudness;
    // One NaN or infinity would spoil the pitch sums for good, so such frames count in everything
    // but the pitch.
    if (std::isfinite(pitch)) {
        pitchCount += 1;
        pitchSum += pitch;
        pitchSquares += static_cast<double>(pitch) * pitch;
    }
    count += 1;
    std::size_t at = 0;
    for (std::size_t i = 0; i < dimension; ++i) {
        sum[i] += x[i];
        // Starting at `i` skips the mirrored half: three coefficients would be stored as 00, 01,
        // 02, 11, 12, 22.
        for (std::size_t j = i; j < dimension; ++j)
            products[at++] += static_cast<double>(x[i]) * x[j];
    }
}

void Moments::add(const Moments& other) {
    fluxCount += other.fluxCount;
    fluxSum += other.fluxSum;
    modulation.add(other.modulation);
    pitchCount += other.pitchCount;
    loudnessSum += other.loudnessSum;
    loudnessSquares += other.loudnessSquares;
    pitchSum += other.pitchSum;
    pitchSquares += other.pitchSquares;
    count += other.count;
    for (std::size_t i = 0; i < sum.size(); ++i)
        sum[i] += other.sum[i];
    for (std::size_t i = 0; i < products.size(); ++i)
        products[i] += other.products[i];
}

void Moments::estimate(std::vector<double>& mean, std::vector<double>& covariance) const {
    // An empty group gives zeros instead of dividing by zero.
    const double n = std::max(count, 1.0);
    mean.resize(dimension);
    covariance.resize(dimension * dimension);
    for (std::size_t i = 0; i < dimension; ++i)
        mean[i] = sum[i] / n;
    std::size_t at = 0;
    for (std::size_t i = 0; i < dimension; ++i)
        for (std::size_t j = i; j < dimension; ++j, ++at)
            covariance[i * dimension + j] = covariance[j * dimension + i] =
                products[at] / n - mean[i] * mean[j];
}

}  // namespace quillmere::diarization
