#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "QuillmerePipeline/Speakers/Framing.hpp"

namespace quillmere::diarization {

/// How the loudness of the speech band (300 Hz to 3 kHz) moves over time in a group's stretches
/// of sound: the autocovariance of that loudness, around its level of the second about each
/// frame, at lags from 0 to 1.5 s. Speech rises and falls with its syllables, some four a
/// second and never two alike, so its loudness stays related over a syllable's tens of
/// milliseconds and then forgets itself; a beat repeats at its period; steady noise moves from
/// frame to frame without any slower course.
struct Modulation {
    /// Lags measured: every `lagStep` frames (20 ms) up to 1.5 s. A drum's beat correlates only
    /// within some 20 ms of its period: in steps of 30 ms, some tempi fell between two.
    static constexpr std::size_t lagStep = 2;
    static constexpr std::size_t lags = 76;
    /// The level each frame's loudness is taken about: the mean of this many frames either side
    /// within its stretch (a second), so that a voice growing louder or quieter from one
    /// sentence to the next is no modulation.
    static constexpr std::size_t levelFrames = 50;

    /// The sums of the products of the deviations of frames `lagStep` × index apart, and of the
    /// mean of their squares: their correlation, the one divided by the other, stays within ±1
    /// however unevenly the pairs spread over loud and quiet stretches.
    std::array<float, lags> products{};
    std::array<float, lags> squares{};
    /// Frames measured.
    float frames = 0;

    /// The deviations of a stretch's loudness from its level (see `levelFrames`); loudness more
    /// than `depth` below the stretch's loud frames counts as that far.
    static std::vector<float> deviations(const float* loudness, std::size_t count, float depth);
    /// Adds the products of the frames from `from` to `to` of `deviations` with those before
    /// them (within the same deviations).
    void add(const std::vector<float>& deviations, std::size_t from, std::size_t to);
    void add(const Modulation& other);

    /// The correlation at lag index `k` (of `lagStep` frames); 0 when nothing was measured.
    double correlation(std::size_t k) const;
    /// The spread (nats) of the deviations.
    double depth() const;
    /// How strongly the loudness repeats at a beat from 0.24 s to 0.75 s (250 to 80 a minute):
    /// the best, over the beats, of the lesser of its correlation one beat and two beats on
    /// (each the best of the lags within one step of it, as a beat falls between them).
    double beat() const;
};

}  // namespace quillmere::diarization
