/*
 * Converts a group's running sums into a compact form centred on the mean, and back again.
 * Subtracting count times the squared mean happens in double precision before narrowing to float,
 * and the way back adds the same term, so summaries can be turned into sums again whenever groups
 * must be merged or measured.
 */
#include "QuillmerePipeline/Speakers/Summary.hpp"

#include <algorithm>

namespace quillmere::diarization {

Summary Summary::of(const Moments& m) {
    Summary s;
    s.count = static_cast<float>(m.count);
    s.fluxCount = static_cast<float>(m.fluxCount);
    s.fluxSum = static_cast<float>(m.fluxSum);
    s.modulation = m.modulation;
    // An empty group divides by 1 instead of 0, so its zero sums give zero means.
    const double n = std::max(m.count, 1.0);
    std::array<double, dimension> mu{};
    for (std::size_t i = 0; i < dimension; ++i) {
        mu[i] = m.sum[i] / n;
        s.mean[i] = static_cast<float>(mu[i]);
    }
    // Two frames with values 1 and 3 have sum 4 and product sum 10: mean 2, scatter 10 − 2·2·2 =
    // 2. The unrounded means are used here.
    std::size_t at = 0;
    for (std::size_t i = 0; i < dimension; ++i)
        for (std::size_t j = i; j < dimension; ++j, ++at)
            s.scatter[at] = static_cast<float>(m.products[at] - m.count * mu[i] * mu[j]);
    s.pitchCount = static_cast<float>(m.pitchCount);
    const double lm = m.loudnessSum / n;
    s.loudnessMean = static_cast<float>(lm);
    // Rounding can push the scatter of a nearly constant level just below zero, hence the floor.
    s.loudnessScatter = static_cast<float>(std::max(m.loudnessSquares - m.count * lm * lm, 0.0));
    if (m.pitchCount > 0) {
        const double pm = m.pitchSum / m.pitchCount;
        s.pitchMean = static_cast<float>(pm);
        s.pitchScatter = static_cast<float>(std::max(m.pitchSquares - m.pitchCount * pm * pm, 0.0));
    }
    return s;
}

// Scatter is already about the mean, so the centre drops out and only the units divide it; no unit
// may be zero.
void Summary::normalise(const std::vector<double>& centre, const std::vector<double>& unit) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < dimension; ++i)
        for (std::size_t j = i; j < dimension; ++j, ++at)
            scatter[at] = static_cast<float>(scatter[at] / (unit[i] * unit[j]));
    for (std::size_t i = 0; i < dimension; ++i)
        mean[i] = static_cast<float>((mean[i] - centre[i]) / unit[i]);
}

Moments Summary::moments() const {
    Moments m;
    m.count = count;
    m.fluxCount = fluxCount;
    m.fluxSum = fluxSum;
    m.modulation = modulation;
    for (std::size_t i = 0; i < dimension; ++i)
        m.sum[i] = static_cast<double>(count) * mean[i];
    // `at` must walk the upper triangle in the order `of` wrote it.
    std::size_t at = 0;
    for (std::size_t i = 0; i < dimension; ++i)
        for (std::size_t j = i; j < dimension; ++j, ++at)
            m.products[at] =
                scatter[at] + static_cast<double>(count) * mean[i] * static_cast<double>(mean[j]);
    m.pitchCount = pitchCount;
    m.loudnessSum = static_cast<double>(count) * loudnessMean;
    m.loudnessSquares = loudnessScatter + static_cast<double>(count) * loudnessMean *
                                              static_cast<double>(loudnessMean);
    m.pitchSum = static_cast<double>(pitchCount) * pitchMean;
    m.pitchSquares =
        pitchScatter + static_cast<double>(pitchCount) * pitchMean * static_cast<double>(pitchMean);
    return m;
}

}  // namespace quillmere::diarization
