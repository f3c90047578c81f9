#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "QuillmerePipeline/Speakers/BackgroundScorer.hpp"
#include "QuillmerePipeline/Speakers/BackgroundStats.hpp"
#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipeline/Speakers/Moments.hpp"
#include "QuillmerePipeline/Speakers/Piece.hpp"
#include "QuillmerePipeline/Speakers/Speech.hpp"
#include "QuillmerePipeline/Speakers/Summary.hpp"

namespace quillmere::diarization {

/// Makes pieces of stretches of speech as they are read, and keeps of them only what the
/// clustering and the re-assignment need: each piece's summary, the windows of an even selection
/// of the pieces, and the sums for the recording's normalisation. The level below which frames
/// count as pauses is taken from the loud speech read so far.
class PieceMaker {
public:
    explicit PieceMaker(const ClassicDiarizer::Options& options) : options_(options) {}

    bool started() const { return quietest_.has_value(); }
    /// The level below which frames count as pauses.
    float quietest() const { return quietest_.value_or(-std::numeric_limits<float>::infinity()); }

    void add(const Speech& speech);

    /// The window of a piece chosen for the clustering: the frames of the longer window around it.
    struct Window {
        std::size_t piece = 0;
        Summary frames;
        BackgroundStats background;
    };

    /// In a deque, which grows without copying what it holds: a day of pieces is tens of MB.
    std::deque<Piece> pieces;
    /// Windows with enough frames to estimate a covariance, an even selection of them: every
    /// `stride_`-th, the stride doubling whenever twice as many as the clustering takes are held.
    std::vector<Window> selection;
    /// While no window has enough frames, the first of those with fewer.
    std::vector<Window> fallback;
    std::vector<double> sum = std::vector<double>(dimension, 0.0);
    std::vector<double> squares = std::vector<double>(dimension, 0.0);
    double keptFrames = 0;
    /// The most windows held at once.
    std::size_t mostHeld = 0;

private:
    static constexpr float lowest = -25, binWidth = 0.01f;
    static constexpr std::size_t binCount = 5000;

    static std::size_t bin(float loudness) {
        const auto b = std::floor((loudness - lowest) / binWidth);
        return static_cast<std::size_t>(std::clamp(b, 0.0f, static_cast<float>(binCount - 1)));
    }
    float quietDrop() const {
        return static_cast<float>(options_.quietDecibels * std::log(10.0) / 10);
    }
    /// The loudness that nine frames in ten read so far lie below.
    float loudLevel() const {
        const std::size_t rank = counted_ * 9 / 10;
        std::size_t below = 0;
        for (std::size_t b = 0; b < binCount; ++b) {
            below += histogram_[b];
            if (below > rank)
                return lowest + (static_cast<float>(b) + 0.5f) * binWidth;
        }
        return lowest + binCount * binWidth;
    }

    void choose(std::size_t piece, const Moments& window,
                const std::function<BackgroundStats()>& background);

    const ClassicDiarizer::Options& options_;
    std::optional<BackgroundScorer> scorer_;  // of the recording's band, from its first speech
    std::vector<float> backgroundCentre_, backgroundUnit_;
    std::optional<float> quietest_;
    std::vector<std::uint32_t> histogram_ = std::vector<std::uint32_t>(binCount, 0);
    std::size_t counted_ = 0;
    std::size_t eligible_ = 0;
    std::size_t stride_ = 1;
};

}  // namespace quillmere::diarization
