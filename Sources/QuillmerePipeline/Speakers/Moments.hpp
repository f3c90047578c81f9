#pragma once

#include <vector>

#include "QuillmerePipeline/Speakers/Framing.hpp"

namespace quillmere::diarization {

/// Count, sum and sum of outer products of coefficient frames: all a full-covariance Gaussian
/// of them needs, and what two groups need to be judged as one.
struct Moments {
    double count = 0;
    std::vector<double> sum = std::vector<double>(dimension, 0.0);
    std::vector<double> products = std::vector<double>(dimension * (dimension + 1) / 2, 0.0);
    /// The same of the logarithm of the frames' fundamental frequency, where they have one.
    double pitchCount = 0, pitchSum = 0, pitchSquares = 0;
    /// The sum and sum of squares of the frames' log power.
    double loudnessSum = 0, loudnessSquares = 0;

    void add(const float* x, float pitch, float loudness);
    void add(const Moments& other);
    /// The mean and the covariance (full, row by row) of the frames.
    void estimate(std::vector<double>& mean, std::vector<double>& covariance) const;
};

}  // namespace quillmere::diarization
