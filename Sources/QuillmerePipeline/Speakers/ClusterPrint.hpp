#pragma once

#include <cstddef>
#include <vector>

#include "QuillmerePipeline/Speakers/Moments.hpp"

namespace quillmere::diarization {

/// A voice print: level and spread of every coefficient, then the middle and spread of the pitch.
constexpr std::size_t printLength = 2 * dimension + 2;

/// A voice's print from all its frames: the level and the spread of each coefficient, with the
/// recording's normalisation undone so that prints of different recordings can be compared, and
/// the middle and spread of its pitch; each as its distance from voices in general, in units of
/// how much voices differ in it.
std::vector<float> clusterPrint(const Moments& m, const std::vector<double>& recordingMean,
                                const std::vector<double>& recordingSpread);

}  // namespace quillmere::diarization
