#pragma once

#include <cstddef>
#include <vector>

#include "QuillmerePipeline/Speakers/BackgroundStats.hpp"
#include "QuillmerePipeline/Speakers/SpeakerBackgroundModel.hpp"

namespace quillmere::diarization {

/// Frames against the background model: which components take them, and how well voices in
/// general explain them.
class BackgroundScorer {
public:
    explicit BackgroundScorer(const SpeakerBackgroundModel& model);

    std::size_t components() const { return model_.components; }

    /// Adds the frame (normalised) to `stats`; returns its log-likelihood under the model.
    double add(const float* x, BackgroundStats& stats);

private:
    const SpeakerBackgroundModel& model_;
    std::vector<float> inverseSpread_;
    std::vector<float> constant_;
    std::vector<float> log_;
};

}  // namespace quillmere::diarization
