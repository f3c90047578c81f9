#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "QuillmerePipeline/Speakers/Framing.hpp"
#include "QuillmerePipeline/Speakers/Modulation.hpp"
#include "QuillmerePipeline/Speakers/Moments.hpp"

namespace quillmere::diarization {

/// A group of frames as the count, the mean and the scatter about the mean of its coefficients
/// (and of its pitch), in single precision: what is kept of every piece of a recording that may
/// last a day. About the mean, single precision loses nothing the clustering could notice.
struct Summary {
    static constexpr std::size_t products = dimension * (dimension + 1) / 2;
    float count = 0;
    std::array<float, dimension> mean{};
    std::array<float, products> scatter{};  // upper triangle, row by row
    float pitchCount = 0, pitchMean = 0, pitchScatter = 0;
    float loudnessMean = 0, loudnessScatter = 0;
    float fluxCount = 0, fluxSum = 0;
    Modulation modulation;

    static Summary of(const Moments& m);

    /// The same frames with every coefficient taken as (value − `centre`) ÷ `unit`.
    void normalise(const std::vector<double>& centre, const std::vector<double>& unit);

    Moments moments() const;
};

}  // namespace quillmere::diarization
