#pragma once

#include <vector>

#include "QuillmerePipeline/Speakers/Framing.hpp"
#include "QuillmerePipeline/Speakers/Modulation.hpp"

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
    /// How far the coefficients move in `fluxLag` frames: the count of frames measured and the
    /// sum of their squared distances (in units of the recording's spread) from the frame that
    /// far before.
    double fluxCount = 0, fluxSum = 0;
    /// How the loudness of the speech band moves in the stretches the frames lie in.
    Modulation modulation;

    void add(const float* x, float pitch, float loudness);
    void addFlux(double squaredDistance) {
        fluxCount += 1;
        fluxSum += squaredDistance;
    }
    void add(const Moments& other);
    /// The mean and the covariance (full, row by row) of the frames.
    void estimate(std::vector<double>& mean, std::vector<double>& covariance) const;
};

}  // namespace quillmere::diarization
