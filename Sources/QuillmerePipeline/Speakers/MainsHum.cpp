#include "QuillmerePipeline/Speakers/MainsHum.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <utility>

#include <fftw3.h>

#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "QuillmerePipeline/Speakers/FftPlanner.hpp"

namespace quillmere::diarization {

namespace {

/// About a second a transform: lines a hertz apart, as the notches need.
constexpr int spectrumSize = 16384;
constexpr double binHz = static_cast<double>(SpeechAudio::sampleRate) / spectrumSize;
/// A harmonic's line is looked for this near its frequency (the mains wanders a little, its
/// harmonics as many times more), and the spectrum beside it this far from it.
constexpr double nearHz = 1.5, nearShare = 0.003;
constexpr double besideFromHz = 4, besideToHz = 15;

struct RealFree {
    void operator()(float* p) const noexcept { fftwf_free(p); }
};
struct ComplexFree {
    void operator()(fftwf_complex* p) const noexcept { fftwf_free(p); }
};

/// One plan for every search, made once: planning takes the planner's lock, executing a plan on
/// arrays of its own does not.
fftwf_plan_s* transform() {
    static fftwf_plan_s* const plan = [] {
        std::unique_ptr<float, RealFree> in(fftwf_alloc_real(spectrumSize));
        std::unique_ptr<fftwf_complex, ComplexFree> out(fftwf_alloc_complex(spectrumSize / 2 + 1));
        if (!in || !out)
            return static_cast<fftwf_plan_s*>(nullptr);
        std::lock_guard lock(fftPlannerMutex());
        return fftwf_plan_dft_r2c_1d(spectrumSize, in.get(), out.get(), FFTW_ESTIMATE);
    }();
    return plan;
}

/// The power spectrum of the sound, summed over transforms of half-overlapping stretches, in
/// up to `mostParts` parts of its time, one after the other, of at least `fewestTransforms`
/// transforms each (one part when the sound is shorter).
constexpr std::size_t mostParts = 4, fewestTransforms = 4;
std::vector<std::vector<double>> spectra(const float* samples, std::size_t count) {
    std::unique_ptr<float, RealFree> in(fftwf_alloc_real(spectrumSize));
    std::unique_ptr<fftwf_complex, ComplexFree> out(fftwf_alloc_complex(spectrumSize / 2 + 1));
    auto* const plan = transform();
    if (!in || !out || !plan)
        throw EngineError(EngineError::Kind::engine, "FFT");
    static const std::vector<float> window = [] {
        std::vector<float> w(spectrumSize);
        for (int i = 0; i < spectrumSize; ++i)
            w[static_cast<std::size_t>(i)] =
                static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / spectrumSize));
        return w;
    }();
    const std::size_t transforms = (count - spectrumSize) / (spectrumSize / 2) + 1;
    const std::size_t parts = std::clamp<std::size_t>(transforms / fewestTransforms, 1, mostParts);
    std::vector<std::vector<double>> power(parts, std::vector<double>(spectrumSize / 2 + 1, 0.0));
    for (std::size_t t = 0; t < transforms; ++t) {
        const std::size_t at = t * (spectrumSize / 2);
        for (int i = 0; i < spectrumSize; ++i)
            in.get()[i] =
                samples[at + static_cast<std::size_t>(i)] * window[static_cast<std::size_t>(i)];
        fftwf_execute_dft_r2c(plan, in.get(), out.get());
        auto& part = power[t * parts / transforms];
        for (std::size_t k = 0; k < part.size(); ++k) {
            const double re = out.get()[k][0], im = out.get()[k][1];
            part[k] += re * re + im * im;
        }
    }
    return power;
}

std::size_t bin(double hz) { return static_cast<std::size_t>(std::lround(hz / binHz)); }

struct Found {
    double at;     // hertz
    double ratio;  // of its power to the spectrum's beside it
    double power;  // at its peak
};

/// Where the line of a harmonic near `hz` lies and how far it stands above the spectrum beside
/// it.
Found line(const std::vector<double>& power, double hz) {
    const double near = std::max(nearHz, nearShare * hz);
    std::size_t peak = bin(hz - near);
    for (std::size_t k = peak; k <= bin(hz + near); ++k)
        if (power[k] > power[peak])
            peak = k;
    std::vector<double> beside;
    for (std::size_t k = bin(hz - besideToHz); k <= bin(hz + besideToHz); ++k)
        if (std::abs(static_cast<double>(k) * binHz - hz) >= besideFromHz)
            beside.push_back(power[k]);
    const auto middle = beside.begin() + static_cast<std::ptrdiff_t>(beside.size() / 2);
    std::nth_element(beside.begin(), middle, beside.end());
    const double floor = *middle;
    // The line's frequency between the bins, from the parabola through the logarithms of the
    // powers about its peak.
    double at = static_cast<double>(peak);
    const double l = std::log(power[peak - 1] + 1e-30), c = std::log(power[peak] + 1e-30),
                 r = std::log(power[peak + 1] + 1e-30);
    if (const double d = l - 2 * c + r; d < 0)
        at += std::clamp(0.5 * (l - r) / d, -0.5, 0.5);
    return {at * binHz, floor > 0 ? power[peak] / floor : (power[peak] > 0 ? 1e30 : 0),
            power[peak]};
}

}  // namespace

std::optional<MainsHum> MainsHum::find(const float* samples, std::size_t count) {
    if (count < spectrumSize)
        return std::nullopt;
    const auto parts = spectra(samples, count);
    std::vector<double> power(parts.front().size(), 0.0);
    for (const auto& part : parts)
        for (std::size_t k = 0; k < power.size(); ++k)
            power[k] += part[k];
    double total = 0;
    for (const double p : power)
        total += p;
    if (!(total > 0))
        return std::nullopt;
    const double persists = std::pow(10.0, lastingLineDecibels / 10);
    // A hum lasts: its lines stand out in every part of the sound, or all but one of four, while
    // a melody's notes come and go.
    auto lasting = [&](double hz) {
        std::size_t in = 0;
        for (const auto& part : parts)
            in += line(part, hz).ratio >= persists ? 1 : 0;
        return in + (parts.size() > 2 ? 1 : 0) >= parts.size();
    };
    const double standsOut = std::pow(10.0, lineDecibels / 10);
    const double showing = std::pow(10.0, faintLineDecibels / 10);
    double bestMains = 0;
    std::vector<double> best;
    std::size_t bestCount = 0;
    for (const double mains : mainsHz) {
        struct Line {
            int k;
            double at, ratio;
        };
        std::vector<Line> lines, strong;
        for (int k = 1; k * mains <= highestHz; ++k) {
            const auto [at, ratio, peak] = line(power, k * mains);
            // A line too faint to matter beside the rest of the sound is left alone.
            if (peak < smallestShare * total)
                continue;
            lines.push_back({k, at, ratio});
            if (ratio >= standsOut && lasting(k * mains))
                strong.push_back(lines.back());
        }
        if (strong.size() < static_cast<std::size_t>(fewestHarmonics))
            continue;
        // The hum's lines lie at the multiples of one frequency, the mains' as it is today.
        std::vector<double> implied;
        for (const auto& l : strong)
            implied.push_back(l.at / l.k);
        std::nth_element(implied.begin(), implied.begin() + implied.size() / 2, implied.end());
        const double fundamental = implied[implied.size() / 2];
        if (std::abs(fundamental - mains) > mainsWanderHz)
            continue;
        auto onSeries = [&](const Line& l) {
            return std::abs(l.at - l.k * fundamental) <= seriesHz + seriesShare * l.at;
        };
        // The harmonics of one steady note that happens to lie on a multiple of the mains are
        // every so many of the mains' harmonics (a note near 660 Hz: the 11th, 22nd, 33rd of
        // 60 Hz), and a chord's notes meet the series here and there; a hum's lines follow one
        // another, every harmonic or every other one (a rectifier's buzz, a hum of odd ones).
        std::size_t count = 0, run = 0, longestRun = 0;
        int last = 0;
        for (const auto& l : strong)
            if (onSeries(l)) {
                ++count;
                run = count > 1 && l.k - last <= 2 ? run + 1 : 1;
                longestRun = std::max(longestRun, run);
                last = l.k;
            }
        if (longestRun < static_cast<std::size_t>(fewestHarmonics) || count <= bestCount)
            continue;
        bestMains = mains;
        bestCount = count;
        // The mains' frequency, fitted to the lines that stand out: the fainter ones are read
        // less surely beside a voice's own harmonics, and are notched at its multiples.
        double kk = 0, ka = 0;
        for (const auto& l : strong)
            if (onSeries(l)) {
                kk += static_cast<double>(l.k) * l.k;
                ka += l.k * l.at;
            }
        best.clear();
        for (const auto& l : lines)
            if (l.ratio >= showing && onSeries(l))
                best.push_back(l.k * ka / kk);
    }
    if (best.empty())
        return std::nullopt;
    return MainsHum(bestMains, std::move(best));
}

MainsHum::MainsHum(double mains, std::vector<double> harmonics)
    : mains_(mains), harmonics_(std::move(harmonics)) {
    for (const double hz : harmonics_) {
        const double w = 2 * std::numbers::pi * hz / SpeechAudio::sampleRate;
        const double alpha = std::sin(w) * notchHz / (2 * hz);
        const double a0 = 1 + alpha;
        notches_.push_back(
            {1 / a0, -2 * std::cos(w) / a0, 1 / a0, -2 * std::cos(w) / a0, (1 - alpha) / a0});
    }
}

void MainsHum::remove(float* samples, std::size_t count) {
    for (auto& n : notches_)
        for (std::size_t i = 0; i < count; ++i) {
            const double x = samples[i];
            const double y = n.b0 * x + n.z1;
            n.z1 = n.b1 * x - n.a1 * y + n.z2;
            n.z2 = n.b2 * x - n.a2 * y;
            samples[i] = static_cast<float>(y);
        }
}

}  // namespace quillmere::diarization
