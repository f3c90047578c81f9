/*
 * Turns windowed frames of 16 kHz sound into mel cepstra, a log pitch and band powers, using FFTW
 * plans and tables that the constructor builds once. Each frame goes through one shared input
 * buffer: it is windowed, transformed, squared into a power spectrum, weighted by the mel filters,
 * logged and projected on cosines. The pitch reads what is left in that input buffer and the
 * speech-band level reads the stored power spectrum, so both need a call to `frame` first.
 * `bandPower` overwrites the input buffer but not the stored spectrum, so calling it between
 * `frame` and `pitch` changes the frame whose pitch is read.
 */
#include "QuillmerePipeline/Speakers/Cepstra.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Speakers/FftPlanner.hpp"

namespace quillmere::diarization {

void Cepstra::PlanFree::operator()(fftwf_plan_s* plan) const noexcept {
    // FFTW's planner and plan destruction share global state, so both take this mutex; only
    // executing a plan may run without it.
    std::lock_guard lock(fftPlannerMutex());
    fftwf_destroy_plan(plan);
}

Cepstra::Cepstra(CepstralBand band)
    : in_(fftwf_alloc_real(fftSize)), out_(fftwf_alloc_complex(fftSize / 2 + 1)) {
    if (!in_ || !out_)
        throw EngineError(EngineError::Kind::engine, "FFT");
    {
        std::lock_guard lock(fftPlannerMutex());
        // The pointer is still null here, so `reset` does not run `PlanFree`, which would take the
        // same lock again.
        plan_.reset(fftwf_plan_dft_r2c_1d(fftSize, in_.get(), out_.get(), FFTW_ESTIMATE));
    }
    if (!plan_)
        throw EngineError(EngineError::Kind::engine, "FFT");
    window_.resize(frameSamples);
    // A Hamming window: 0.08 at both ends, rising to about 1 in the middle.
    for (int i = 0; i < frameSamples; ++i)
        window_[static_cast<std::size_t>(i)] = static_cast<float>(
            0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (frameSamples - 1)));
    auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    const double low = mel(band == CepstralBand::line ? lineLowHz : lowestHz),
                 high = mel(band == CepstralBand::wide ? wideHz : narrowHz);
    std::vector<double> edges(bands + 2);
    // Edges are equally spaced in mel and kept as fractional bins of 31.25 Hz. Filter b rises from
    // edge b to edge b + 1 and falls to edge b + 2, hence two edges more than bands. In the wide
    // band the first three are about 1.92, 4.17 and 6.63, so bin 3 weighs about 0.48 in filter 0.
    for (int i = 0; i < bands + 2; ++i)
        edges[static_cast<std::size_t>(i)] =
            hz(low + (high - low) * i / (bands + 1)) * fftSize / 16000.0;
    filters_.assign(static_cast<std::size_t>(bands), std::vector<float>(fftSize / 2 + 1, 0.0f));
    for (int b = 0; b < bands; ++b)
        for (int k = 0; k <= fftSize / 2; ++k) {
            const double l = edges[static_cast<std::size_t>(b)],
                         c = edges[static_cast<std::size_t>(b) + 1],
                         r = edges[static_cast<std::size_t>(b) + 2];
            double w = 0;
            if (k > l && k <= c)
                w = (k - l) / (c - l);
            else if (k > c && k < r)
                w = (r - k) / (r - c);
            filters_[static_cast<std::size_t>(b)][static_cast<std::size_t>(k)] =
                static_cast<float>(w);
        }
    dct_.assign(static_cast<std::size_t>(cepstra), std::vector<float>(bands));
    for (int n = 0; n < cepstra; ++n)
        for (int b = 0; b < bands; ++b)
            dct_[static_cast<std::size_t>(n)][static_cast<std::size_t>(b)] =
                static_cast<float>(std::cos(std::numbers::pi * n * (b + 0.5) / bands));
    power_.resize(fftSize / 2 + 1);
    logs_.resize(bands);

    pitchIn_.reset(fftwf_alloc_real(pitchFftSize));
    pitchOut_.reset(fftwf_alloc_complex(pitchFftSize / 2 + 1));
    if (!pitchIn_ || !pitchOut_)
        throw EngineError(EngineError::Kind::engine, "FFT");
    {
        std::lock_guard lock(fftPlannerMutex());
        pitchForward_.reset(
            fftwf_plan_dft_r2c_1d(pitchFftSize, pitchIn_.get(), pitchOut_.get(), FFTW_ESTIMATE));
        pitchBackward_.reset(
            fftwf_plan_dft_c2r_1d(pitchFftSize, pitchOut_.get(), pitchIn_.get(), FFTW_ESTIMATE));
    }
    if (!pitchForward_ || !pitchBackward_)
        throw EngineError(EngineError::Kind::engine, "FFT");
    // The window's own autocorrelation, by which the frame's is divided so that long lags
    // (low voices) are not disfavoured by the window's fall towards its ends.
    windowCorrelation_.assign(maximumLag + 1, 0.0f);
    // `pitch` divides by these sums, so `frameSamples` must exceed `maximumLag`; otherwise the
    // longest lags would have no overlap and a sum of zero.
    for (int k = 0; k <= maximumLag; ++k) {
        double sum = 0;
        for (int i = 0; i + k < frameSamples; ++i)
            sum += static_cast<double>(window_[static_cast<std::size_t>(i)]) *
                   window_[static_cast<std::size_t>(i + k)];
        windowCorrelation_[static_cast<std::size_t>(k)] = static_cast<float>(sum);
    }
}

// Reads `frameSamples` samples unconditionally, so the caller must have a whole frame.
Cepstra::BandPower Cepstra::bandPower(const float* samples) {
    for (int i = 0; i < fftSize; ++i)
        in_.get()[i] = i < frameSamples ? samples[i] * window_[static_cast<std::size_t>(i)] : 0;
    fftwf_execute(plan_.get());
    BandPower power;
    for (int k = 1; k <= fftSize / 2; ++k) {
        const double p = out_.get()[k][0] * out_.get()[k][0] + out_.get()[k][1] * out_.get()[k][1];
        const double hz = k * 16000.0 / fftSize;
        // The low part takes bins 2 to 6, the voice part 10 to 121 and the high part 128 to 243;
        // bins in the gaps between them count nowhere.
        if (hz >= lowestHz && hz < lowBandHz)
            power.low += p;
        else if (hz >= lineLowHz && hz <= narrowHz)
            power.voice += p;
        else if (hz >= 4000 && hz <= wideHz)
            power.high += p;
    }
    return power;
}

float Cepstra::pitch() {
    std::copy(in_.get(), in_.get() + frameSamples, pitchIn_.get());
    std::fill(pitchIn_.get() + frameSamples, pitchIn_.get() + pitchFftSize, 0.0f);
    fftwf_execute(pitchForward_.get());
    // The inverse transform of the power spectrum is the autocorrelation, which gives every lag at
    // once. The zeros after the frame keep the lags searched from wrapping round.
    for (int k = 0; k <= pitchFftSize / 2; ++k) {
        auto& bin = pitchOut_.get()[k];
        bin[0] = bin[0] * bin[0] + bin[1] * bin[1];
        bin[1] = 0;
    }
    fftwf_execute(pitchBackward_.get());
    const float* r = pitchIn_.get();
    // Written as a negation so that a NaN energy is turned away along with silence.
    if (!(r[0] > 1e-6f))
        return std::numeric_limits<float>::quiet_NaN();
    // FFTW leaves the inverse transform unscaled, but dividing by lag 0 cancels the factor.
    auto correlation = [&](int k) {
        return (r[k] / r[0]) /
               (windowCorrelation_[static_cast<std::size_t>(k)] / windowCorrelation_[0]);
    };
    float best = 0;
    for (int k = minimumLag; k <= maximumLag; ++k)
        best = std::max(best, correlation(k));
    if (best < 0.5f)
        return std::numeric_limits<float>::quiet_NaN();
    // A periodic frame correlates about as well at every multiple of its period, and which
    // multiple comes out best is a matter of how the period falls between samples: the period
    // is the shortest lag at a peak that correlates nearly as well as the best.
    constexpr float nearlyBest = 0.9f;
    int lag = maximumLag;
    // A 200 Hz voice peaks at lags 80, 160 and 240. If 160 correlates best at 0.95 and 80 reaches
    // 0.90, lag 80 passes the 0.855 bar and gives ln 200, about 5.30. The last lag has no right
    // neighbour to compare, as the window's table ends there.
    for (int k = minimumLag; k <= maximumLag; ++k) {
        const float c = correlation(k);
        if (c >= nearlyBest * best && c >= correlation(k - 1) &&
            (k == maximumLag || c >= correlation(k + 1))) {
            lag = k;
            break;
        }
    }
    return std::log(static_cast<float>(SpeechAudio::sampleRate) / static_cast<float>(lag));
}

float Cepstra::speechBand() const {
    // Rounds to the nearest bin: 9.6 becomes 10 and 3000 Hz is exactly 96.
    constexpr int from = static_cast<int>(lineLowHz * fftSize / SpeechAudio::sampleRate + 0.5);
    constexpr int to = static_cast<int>(3000.0 * fftSize / SpeechAudio::sampleRate + 0.5);
    float sum = 0;
    for (int k = from; k <= to; ++k)
        sum += power_[static_cast<std::size_t>(k)];
    return std::log(sum + 1e-10f);
}

float Cepstra::frame(const float* samples, std::size_t available, float* out) {
    // Clearing the whole buffer supplies both the padding up to `fftSize` and the silence after a
    // short frame.
    std::fill(in_.get(), in_.get() + fftSize, 0.0f);
    const auto n = std::min<std::size_t>(frameSamples, available);
    for (std::size_t i = 0; i < n; ++i)
        in_.get()[i] = samples[i] * window_[i];
    fftwf_execute(plan_.get());
    float total = 0;
    for (int k = 0; k <= fftSize / 2; ++k) {
        const float p = out_.get()[k][0] * out_.get()[k][0] + out_.get()[k][1] * out_.get()[k][1];
        power_[static_cast<std::size_t>(k)] = p;
        total += p;
    }
    for (int b = 0; b < bands; ++b) {
        float e = 0;
        const auto& filter = filters_[static_cast<std::size_t>(b)];
        for (int k = 0; k <= fftSize / 2; ++k)
            e += filter[static_cast<std::size_t>(k)] * power_[static_cast<std::size_t>(k)];
        // The floor keeps an empty band at about -23 instead of minus infinity.
        logs_[static_cast<std::size_t>(b)] = std::log(e + 1e-10f);
    }
    // Row 0 is skipped because it would only sum the logs, which is loudness. The other rows each
    // sum to zero over the bands, so a gain that adds the same amount to every log leaves the
    // coefficients unchanged. `out` needs room for `cepstra` - 1 values.
    for (int c = 1; c < cepstra; ++c) {
        float sum = 0;
        const auto& row = dct_[static_cast<std::size_t>(c)];
        for (int b = 0; b < bands; ++b)
            sum += row[static_cast<std::size_t>(b)] * logs_[static_cast<std::size_t>(b)];
        out[c - 1] = sum;
    }
    return std::log(total + 1e-10f);
}

}  // namespace quillmere::diarization
