#pragma once

#include <vector>

#include "QuillmerePipeline/Speakers/BackgroundStats.hpp"
#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipeline/Speakers/Moments.hpp"

namespace quillmere::diarization {

/// A window to cluster: the Gaussian of its frames and its statistics against the background
/// model.
struct ClusterItem {
    const Moments* frames = nullptr;
    const BackgroundStats* background = nullptr;
};

/// Agglomerative clustering over clusters: every window starts as a cluster, and of the pairs
/// that both criteria take for one voice (see `Options`), the one with the highest
/// cross-likelihood ratio merges, until none is left. Returns a cluster index per window.
std::vector<int> clusterVoices(const std::vector<ClusterItem>& items,
                               const ClassicDiarizer::Options& options);

}  // namespace quillmere::diarization
