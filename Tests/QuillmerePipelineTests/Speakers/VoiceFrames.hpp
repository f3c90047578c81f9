#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <random>

#include "QuillmerePipeline/Speakers/Framing.hpp"
#include "QuillmerePipeline/Speakers/Moments.hpp"
#include "QuillmerePipeline/Speakers/Piece.hpp"
#include "QuillmerePipeline/Speakers/Summary.hpp"

namespace quillmere::diarization::testing {

/// A made-up voice in the diarizer's normalised coefficients: frames scattered with unit spread
/// around its own centre, the same every run for one seed.
class VoiceFrames {
public:
    VoiceFrames(double centre, unsigned seed) : random_(seed) { centre_.fill(centre); }
    VoiceFrames(std::array<double, dimension> centre, unsigned seed)
        : centre_(centre), random_(seed) {}

    /// `count` frames of the voice, without a pitch; each is also handed to `each` when given.
    Moments frames(std::size_t count, const std::function<void(const float*)>& each = {}) {
        Moments m;
        std::normal_distribution<double> scatter(0, spread_);
        std::normal_distribution<double> loudness(0, 1);
        std::array<float, dimension> x{};
        for (std::size_t f = 0; f < count; ++f) {
            for (std::size_t k = 0; k < dimension; ++k)
                x[k] = static_cast<float>(centre_[k] + scatter(random_));
            m.add(x.data(), std::numeric_limits<float>::quiet_NaN(),
                  static_cast<float>(loudness(random_)));
            if (each)
                each(x.data());
        }
        return m;
    }

    /// Frames scatter this much around the centre (1 unless set).
    VoiceFrames& spread(double s) {
        spread_ = s;
        return *this;
    }

    /// A piece of `count` frames of the voice, given to `group`.
    Piece piece(std::size_t count, int group) {
        Piece p;
        p.own = Summary::of(frames(count));
        p.group = group;
        return p;
    }

private:
    std::array<double, dimension> centre_{};
    std::mt19937 random_;
    double spread_ = 1;
};

}  // namespace quillmere::diarization::testing
