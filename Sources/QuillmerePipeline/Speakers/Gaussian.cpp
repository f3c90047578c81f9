/*
 * Turns summed frames into a Gaussian and scores other sums against it. The constructor estimates
 * mean and covariance, then takes log-determinants through the Cholesky factor; the inverse, which
 * meanLogLikelihood needs, is built only on request.
 */
#include "QuillmerePipeline/Speakers/Gaussian.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillmere::diarization {

double choleskyLogDeterminant(std::vector<double> covariance, std::vector<double>* factorOut) {
    std::vector<double> factor(dimension * dimension, 0.0);
    double logDeterminant = 0;
    for (std::size_t j = 0; j < dimension; ++j) {
        double d = covariance[j * dimension + j] + ridge;
        for (std::size_t k = 0; k < j; ++k)
            d -= factor[j * dimension + k] * factor[j * dimension + k];
        // Rounding can push a pivot to zero or below; the floor keeps the root and logarithm
        // finite and the divisions below possible.
        d = std::sqrt(std::max(d, ridge));
        factor[j * dimension + j] = d;
        logDeterminant += 2 * std::log(d);
        for (std::size_t i = j + 1; i < dimension; ++i) {
            double v = covariance[i * dimension + j];
            for (std::size_t k = 0; k < j; ++k)
                v -= factor[i * dimension + k] * factor[j * dimension + k];
            factor[i * dimension + j] = v / d;
        }
    }
    if (factorOut)
        *factorOut = std::move(factor);
    return logDeterminant;
}

std::vector<double> shrunk(std::vector<double> covariance) {
    constexpr double keep = 0.5;
    for (std::size_t i = 0; i < dimension; ++i)
        for (std::size_t j = 0; j < dimension; ++j)
            if (i != j)
                covariance[i * dimension + j] *= keep;
    return covariance;
}

Gaussian::Gaussian(const Moments& m, bool inverted) {
    m.estimate(mean, covariance);
    pitchFrames = m.pitchCount;
    if (m.pitchCount > 0) {
        pitchMean = m.pitchSum / m.pitchCount;
        // The difference of two near-equal numbers can round below zero, which would break a later
        // square root.
        pitchVariance = std::max(m.pitchSquares / m.pitchCount - pitchMean * pitchMean, 0.0);
    }
    shrunkLogDeterminant = choleskyLogDeterminant(shrunk(covariance), nullptr);
    // Without the inverse, meanLogLikelihood must not be called: it would index an empty vector.
    if (!inverted)
        return;
    std::vector<double> factor;
    logDeterminant = choleskyLogDeterminant(covariance, &factor);
    // Σ⁻¹ = L⁻ᵀ L⁻¹, column by column from the identity.
    inverse.assign(dimension * dimension, 0.0);
    std::vector<double> y(dimension);
    for (std::size_t c = 0; c < dimension; ++c) {
        // Forward substitution solves L y = e_c, each y[i] using the ones before it.
        for (std::size_t i = 0; i < dimension; ++i) {
            double v = i == c ? 1.0 : 0.0;
            for (std::size_t k = 0; k < i; ++k)
                v -= factor[i * dimension + k] * y[k];
            y[i] = v / factor[i * dimension + i];
        }
        // Back substitution solves Lᵀ x = y from the last row up, since each row needs the entries
        // of column c below it.
        for (std::size_t i = dimension; i-- > 0;) {
            double v = y[i];
            for (std::size_t k = i + 1; k < dimension; ++k)
                v -= factor[k * dimension + i] * inverse[k * dimension + c];
            inverse[i * dimension + c] = v / factor[i * dimension + i];
        }
    }
}

double Gaussian::meanLogLikelihood(const Moments& m) const {
    const double n = std::max(m.count, 1.0);
    double quadratic = 0;
    for (std::size_t i = 0; i < dimension; ++i)
        for (std::size_t j = 0; j < dimension; ++j) {
            const auto [lo, hi] = std::minmax(i, j);
            // The products are kept as an upper triangle packed by rows, so (i, j) and (j, i)
            // share an entry: (2, 3) is at 38 − 1 + 1 = 38.
            const std::size_t at = lo * dimension - lo * (lo - 1) / 2 + (hi - lo);
            // Expanding (x − μ)(x − μ)ᵀ lets the sums alone give the mean over the frames, with no
            // need to revisit them.
            const double second = m.products[at] / n - mean[i] * m.sum[j] / n -
                                  mean[j] * m.sum[i] / n + mean[i] * mean[j];
            quadratic += inverse[i * dimension + j] * second;
        }
    return -0.5 * (logDeterminant + quadratic);
}

}  // namespace quillmere::diarization
