#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "QuillmereCore/Records/TimeRange.hpp"
#include "QuillmerePipeline/Speakers/CepstralBand.hpp"
#include "QuillmerePipeline/Speakers/Framing.hpp"

namespace quillmere::diarization {

/// The coefficients of a recording's speech, and where its stretches of speech lie.
struct Speech {
    struct Stretch {
        TimeRange range;
        std::int64_t firstFrame = 0;  // the stretch's first 10 ms frame in the recording
        std::size_t first = 0;        // its first row in `coefficients`
        std::size_t end = 0;
    };
    std::vector<float> coefficients;  // `dimension` per frame of speech
    std::vector<float> loudness;      // log power per frame of speech
    std::vector<float> pitch;         // log fundamental frequency per frame, NaN when none
    std::vector<float> speechBand;    // log power from 300 Hz to 3 kHz per frame
    std::vector<Stretch> stretches;
    CepstralBand band = CepstralBand::narrow;  // of the cepstra

    std::size_t frames() const { return loudness.size(); }
    float* row(std::size_t frame) { return coefficients.data() + frame * dimension; }
    const float* row(std::size_t frame) const { return coefficients.data() + frame * dimension; }
};

}  // namespace quillmere::diarization
