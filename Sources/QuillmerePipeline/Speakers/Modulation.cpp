/*
 * Measures how far a loudness curve resembles itself some frames later. `deviations` takes the
 * slow level out of a stretch, `add` sums the pairs of frames at each lag, and `correlation`,
 * `beat` and `depth` read those sums. As nothing but sums is held, two measurements merge by
 * addition.
 */
#include "QuillmerePipeline/Speakers/Modulation.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere::diarization {

std::vector<float> Modulation::deviations(const float* loudness, std::size_t count, float depth) {
    std::vector<float> d(loudness, loudness + count);
    if (count == 0)
        return d;
    auto sorted = d;
    // With 10 frames this is index 9, the loudest; with 20 it is index 18.
    const auto loud = sorted.begin() + static_cast<std::ptrdiff_t>(count * 9 / 10);
    std::nth_element(sorted.begin(), loud, sorted.end());
    const float floor = *loud - depth;
    // The sum over any window is the difference of two entries, so a mean costs the same however
    // wide its window.
    std::vector<double> running(count + 1, 0.0);
    for (std::size_t i = 0; i < count; ++i) {
        d[i] = std::max(d[i], floor);
        running[i + 1] = running[i] + d[i];
    }
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The window shrinks at the stretch's ends: frame 0 of a long stretch is set against the
        // mean of frames 0 to 50.
        const std::size_t from = i > levelFrames ? i - levelFrames : 0;
        const std::size_t to = std::min(count, i + levelFrames + 1);
        out[i] = static_cast<float>(d[i] -
                                    (running[to] - running[from]) / static_cast<double>(to - from));
    }
    return out;
}

void Modulation::add(const std::vector<float>& deviations, std::size_t from, std::size_t to) {
    for (std::size_t t = from; t < to && t < deviations.size(); ++t) {
        const float a = deviations[t];
        frames += 1;
        // Partners may lie before `from`, but not before the deviations begin: frame 5 pairs at
        // lags 0, 2 and 4 only.
        for (std::size_t k = 0; k < lags && k * lagStep <= t; ++k) {
            const float b = deviations[t - k * lagStep];
            products[k] += a * b;
            squares[k] += (a * a + b * b) / 2;
        }
    }
}

void Modulation::add(const Modulation& other) {
    for (std::size_t k = 0; k < lags; ++k) {
        products[k] += other.products[k];
        squares[k] += other.squares[k];
    }
    frames += other.frames;
}

double Modulation::correlation(std::size_t k) const {
    return squares[k] > 0 ? static_cast<double>(products[k]) / squares[k] : 0;
}

double Modulation::beat() const {
    auto near = [&](std::size_t k) {
        double best = correlation(k - 1);
        for (std::size_t j = k; j <= std::min(k + 1, lags - 1); ++j)
            best = std::max(best, correlation(j));
        return best;
    };
    constexpr std::size_t shortest = 12, longest = 37;  // 0.24 s to 0.74 s
    static_assert(2 * longest < lags);
    double best = -1;
    // A beat of 0.5 s (k = 25) must show near k = 50 too, so a single chance likeness does not
    // count.
    for (std::size_t k = shortest; k <= longest; ++k)
        best = std::max(best, std::min(near(k), near(2 * k)));
    return best;
}

double Modulation::depth() const {
    return frames > 0 ? std::sqrt(static_cast<double>(squares[0]) / frames) : 0;
}

}  // namespace quillmere::diarization
