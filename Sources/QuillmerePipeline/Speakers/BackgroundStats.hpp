#pragma once

#include <vector>

namespace quillmere::diarization {

/// What a group of frames tells of a voice against the background model: per component, the
/// share of the frames it takes (N_c) and the sum of their offsets from its mean in units of its
/// spread (G_c), in single precision (some 5 kB a window).
struct BackgroundStats {
    std::vector<float> counts;   // per component
    std::vector<float> offsets;  // per component, `dimension` each

    void add(const BackgroundStats& other);
    double frames() const;
};

}  // namespace quillmere::diarization
