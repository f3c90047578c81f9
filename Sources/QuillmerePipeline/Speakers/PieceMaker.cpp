#include "QuillmerePipeline/Speakers/PieceMaker.hpp"

#include <algorithm>
#include <cmath>

#include "QuillmerePipeline/Speakers/Modulation.hpp"
#include "QuillmerePipeline/Speakers/SpeakerBackgroundModel.hpp"

namespace quillmere::diarization {

namespace {

/// Pauses count as this far (30 dB) below a stretch's loud frames, however quiet they are.
constexpr float modulationDepth = 6.9f;

}  // namespace

void PieceMaker::add(const Speech& speech) {
    const std::size_t frames = speech.frames();
    if (frames == 0)
        return;
    if (!scorer_)
        scorer_.emplace(speech.band == CepstralBand::wide ? SpeakerBackgroundModel::builtIn()
                        : speech.band == CepstralBand::narrow
                            ? SpeakerBackgroundModel::narrowband()
                            : SpeakerBackgroundModel::lineband());
    for (const float l : speech.loudness)
        ++histogram_[bin(l)];
    counted_ += frames;
    if (!quietest_) {
        // The first time, from the frames themselves: exact for recordings held whole.
        auto sorted = speech.loudness;
        const auto loud = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * 9 / 10);
        std::nth_element(sorted.begin(), loud, sorted.end());
        quietest_ = *loud - quietDrop();
    } else {
        quietest_ = loudLevel() - quietDrop();
    }
    std::vector<bool> kept(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        kept[f] = speech.loudness[f] >= *quietest_;
        if (!kept[f])
            continue;
        const float* x = speech.row(f);
        for (std::size_t k = 0; k < dimension; ++k) {
            sum[k] += x[k];
            squares[k] += static_cast<double>(x[k]) * x[k];
        }
        keptFrames += 1;
    }
    // The frames are judged against the background model in the normalisation of the
    // first speech read (all of it for recordings of up to the settling time), which then
    // stays, so that windows early and late in a long recording are judged alike.
    if (backgroundCentre_.empty() && keptFrames > 0) {
        backgroundCentre_.resize(dimension);
        backgroundUnit_.resize(dimension);
        for (std::size_t k = 0; k < dimension; ++k) {
            const double m = sum[k] / keptFrames;
            backgroundCentre_[k] = static_cast<float>(m);
            backgroundUnit_[k] =
                static_cast<float>(1 / std::sqrt(std::max(squares[k] / keptFrames - m * m, 1e-12)));
        }
    }

    // Stretches are cut into pieces; each piece is judged by its own frames and, for the
    // clustering, by those of a longer window around it within its stretch, which holds
    // enough words that its model describes the voice more than what is said.
    const bool banded = speech.speechBand.size() == frames;
    for (const auto& stretch : speech.stretches) {
        const auto& r = stretch.range;
        // Every frame of the stretch, pauses and all: the syllables' rise and fall is what is
        // measured.
        const auto deviations =
            banded ? Modulation::deviations(speech.speechBand.data() + stretch.first,
                                            stretch.end - stretch.first, modulationDepth)
                   : std::vector<float>{};
        const auto count = std::max<std::size_t>(
            1, static_cast<std::size_t>(std::lround(r.length() / options_.pieceSeconds)));
        const double step = r.length() / static_cast<double>(count);
        auto rowOf = [&](double seconds) {
            const auto frame = static_cast<std::int64_t>(std::lround(seconds * framesPerSecond));
            return std::clamp<std::size_t>(
                stretch.first +
                    static_cast<std::size_t>(std::max<std::int64_t>(frame - stretch.firstFrame, 0)),
                stretch.first, stretch.end);
        };
        for (std::size_t i = 0; i < count; ++i) {
            Piece piece;
            piece.range = {r.lower + step * static_cast<double>(i),
                           r.lower + step * static_cast<double>(i + 1)};
            Moments own, window;
            for (auto f = rowOf(piece.range.lower); f < rowOf(piece.range.upper); ++f) {
                if (!kept[f])
                    continue;
                own.add(speech.row(f), speech.pitch[f], speech.loudness[f]);
                // How far the frame has moved from the one `fluxLag` before in its stretch, in
                // the units every frame is judged in against the background model.
                if (f >= stretch.first + fluxLag && kept[f - fluxLag]) {
                    const float* a = speech.row(f);
                    const float* b = speech.row(f - fluxLag);
                    double d = 0;
                    for (std::size_t k = 0; k < dimension; ++k) {
                        const double z = (a[k] - b[k]) * backgroundUnit_[k];
                        d += z * z;
                    }
                    own.addFlux(d);
                }
            }
            if (own.count == 0)
                continue;  // nothing of it is speech loud enough to judge
            const double centre = (piece.range.lower + piece.range.upper) / 2;
            const double half = std::max(options_.windowSeconds, step) / 2;
            const auto from = rowOf(centre - half), to = rowOf(centre + half);
            for (auto f = from; f < to; ++f)
                if (kept[f])
                    window.add(speech.row(f), speech.pitch[f], speech.loudness[f]);
            own.modulation.add(deviations, rowOf(piece.range.lower) - stretch.first,
                               rowOf(piece.range.upper) - stretch.first);
            piece.own = Summary::of(own);
            choose(pieces.size(), window, [&] {
                BackgroundStats stats;
                float x[dimension];
                for (auto f = from; f < to; ++f)
                    if (kept[f]) {
                        const float* row = speech.row(f);
                        for (std::size_t k = 0; k < dimension; ++k)
                            x[k] = (row[k] - backgroundCentre_[k]) * backgroundUnit_[k];
                        scorer_->add(x, stats);
                    }
                return stats;
            });
            pieces.push_back(piece);
        }
    }
}

void PieceMaker::choose(std::size_t piece, const Moments& window,
                        const std::function<BackgroundStats()>& background) {
    const std::size_t most = 2 * options_.clusteredWindows;
    if (window.count < minimumFrames) {
        if (selection.empty() && fallback.size() < most)
            fallback.push_back({piece, Summary::of(window), background()});
        mostHeld = std::max(mostHeld, fallback.size());
        return;
    }
    fallback.clear();
    if (eligible_++ % stride_ != 0)
        return;
    selection.push_back({piece, Summary::of(window), background()});
    mostHeld = std::max(mostHeld, selection.size());
    if (selection.size() < most)
        return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < selection.size(); i += 2)
        selection[kept++] = selection[i];
    selection.resize(kept);
    stride_ *= 2;
}

}  // namespace quillmere::diarization
