#include "QuillmerePipeline/Speakers/ClusterPrint.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "QuillmerePipeline/Speakers/Gaussian.hpp"

namespace quillmere::diarization {

namespace {

/// Where a voice print's elements lie for voices in general, and how far they spread from one
/// voice to the next: the middle and spread of sixteen generated voices (English of several
/// regions, men and women, German, French, Spanish), the spreads of the coefficients held to at
/// least 3 so that no small one outweighs the rest.
constexpr std::array<double, printLength> printMiddle{
    24.67, 4.44, 17.70, -6.70, -5.47, 0.89,  -8.11, 1.85,  -2.00, 2.46,  -2.23, -0.23, 1.40, 0.25,
    -2.09, 1.02, -0.77, -0.72, -0.45, 29.46, 14.32, 20.17, 13.05, 12.23, 12.44, 10.05, 8.63, 7.43,
    6.10,  6.04, 5.47,  4.59,  4.29,  3.62,  3.56,  2.79,  2.88,  2.58,  4.74,  0.33};
constexpr std::array<double, printLength> printSpread{
    3.60, 3.00, 3.12, 4.53, 5.02, 3.96, 3.56, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00,
    3.00, 3.00, 3.00, 3.00, 3.00, 4.02, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00,
    3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 0.16, 0.07};

}  // namespace

std::vector<float> clusterPrint(const Moments& m, const std::vector<double>& recordingMean,
                                const std::vector<double>& recordingSpread) {
    std::vector<double> mu, covariance;
    m.estimate(mu, covariance);
    std::array<double, printLength> raw{};
    for (std::size_t k = 0; k < dimension; ++k) {
        raw[k] = mu[k] * recordingSpread[k] + recordingMean[k];
        raw[k + dimension] =
            std::sqrt(std::max(covariance[k * dimension + k], 0.0)) * recordingSpread[k];
    }
    const Gaussian g(m);
    const bool pitched = g.pitchFrames >= minimumPitchFrames;
    raw[2 * dimension] = pitched ? g.pitchMean : printMiddle[2 * dimension];
    raw[2 * dimension + 1] = pitched ? std::sqrt(g.pitchVariance) : printMiddle[2 * dimension + 1];
    // Only four fifths of the middle are taken off: a voice near the middle would otherwise keep
    // only a small remainder that its words decide, and not match itself in the next recording.
    constexpr double middleShare = 0.8;
    std::vector<float> print(printLength);
    for (std::size_t i = 0; i < printLength; ++i)
        print[i] = static_cast<float>((raw[i] - middleShare * printMiddle[i]) / printSpread[i]);
    return print;
}

}  // namespace quillmere::diarization
