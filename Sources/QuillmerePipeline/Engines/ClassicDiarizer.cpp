#include "QuillmerePipeline/Engines/ClassicDiarizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <utility>

#include <fftw3.h>

#include "QuillmereCore/Speakers/VoicePrint.hpp"
#include "QuillmerePipeline/Engines/SpeakerBackgroundModel.hpp"
#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "QuillmerePipeline/Engines/VoiceActivityDetector.hpp"

namespace quillmere {

namespace {

constexpr int frameSamples = 400;  // 25 ms
constexpr int hopSamples = 160;    // 10 ms
constexpr double framesPerSecond = SpeechAudio::sampleRate / static_cast<double>(hopSamples);
constexpr int fftSize = 512;
/// The bands of the cepstra reach up to 7.6 kHz, or up to 3.8 kHz for a recording that holds
/// nothing above the telephone's band (a telephone, a headset, an 8 kHz file): there the upper
/// bands would hold only the filter's edge, and voices would be told apart by nothing. Each
/// band has its own background model.
constexpr double wideHz = 7600, narrowHz = 3800;
/// A recording is narrow when its sound above 4 kHz is this far below all of it: wide speech
/// keeps 20 to 30 dB there, sound through a 3.4 kHz low-pass or from 8 kHz over 50.
constexpr double narrowBelowDecibels = 45;
/// The band is judged from this much of the recording's sound at its start (or all of it).
constexpr double bandSeconds = 20;
constexpr int bands = 26;
constexpr int cepstra = ClassicDiarizer::coefficients + 1;
/// Periods looked for: 60 to 500 Hz, in a transform long enough that none wraps round.
constexpr int pitchFftSize = 1024;
constexpr int minimumLag = SpeechAudio::sampleRate / 500;
constexpr int maximumLag = SpeechAudio::sampleRate / 60;
constexpr std::size_t dimension = ClassicDiarizer::coefficients;
/// The sound is read and judged this much at a time (a whole number of 10 ms frames), so that
/// only the coefficients of its speech are kept, never the recording itself.
constexpr std::int64_t blockSamples = 10 * SpeechAudio::sampleRate;
/// A stretch of speech is cut after this many frames (a minute).
constexpr std::size_t longestStretchFrames = 6000;
/// Fewer voiced frames than this say little about a voice's pitch.
constexpr double minimumPitchFrames = 20;
/// Fewer frames than this give no usable covariance of 19 coefficients.
constexpr double minimumFrames = 40;
/// A voice print: level and spread of every coefficient, then the middle and spread of the pitch.
constexpr std::size_t printLength = ClassicDiarizer::printLength;
/// Progress units: reading the sound takes most of the time, the clustering the rest.
constexpr int readingUnits = 90;
constexpr int totalUnits = 100;

/// FFTW's planner is not safe to call from several threads at once; executing a plan is.
std::mutex plannerMutex;

struct RealFree {
    void operator()(float* p) const noexcept { fftwf_free(p); }
};
struct ComplexFree {
    void operator()(fftwf_complex* p) const noexcept { fftwf_free(p); }
};
struct PlanFree {
    void operator()(fftwf_plan_s* plan) const noexcept {
        std::lock_guard lock(plannerMutex);
        fftwf_destroy_plan(plan);
    }
};

/// Mel-frequency cepstral coefficients of 16 kHz sound, frame by frame.
class Cepstra {
public:
    explicit Cepstra(double highestHz = wideHz)
        : in_(fftwf_alloc_real(fftSize)), out_(fftwf_alloc_complex(fftSize / 2 + 1)) {
        if (!in_ || !out_)
            throw EngineError(EngineError::Kind::engine, "FFT");
        {
            std::lock_guard lock(plannerMutex);
            plan_.reset(fftwf_plan_dft_r2c_1d(fftSize, in_.get(), out_.get(), FFTW_ESTIMATE));
        }
        if (!plan_)
            throw EngineError(EngineError::Kind::engine, "FFT");
        window_.resize(frameSamples);
        for (int i = 0; i < frameSamples; ++i)
            window_[static_cast<std::size_t>(i)] = static_cast<float>(
                0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (frameSamples - 1)));
        auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
        auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
        const double low = mel(60), high = mel(highestHz);
        std::vector<double> edges(bands + 2);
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
            std::lock_guard lock(plannerMutex);
            pitchForward_.reset(fftwf_plan_dft_r2c_1d(pitchFftSize, pitchIn_.get(), pitchOut_.get(),
                                                      FFTW_ESTIMATE));
            pitchBackward_.reset(fftwf_plan_dft_c2r_1d(pitchFftSize, pitchOut_.get(),
                                                       pitchIn_.get(), FFTW_ESTIMATE));
        }
        if (!pitchForward_ || !pitchBackward_)
            throw EngineError(EngineError::Kind::engine, "FFT");
        // The window's own autocorrelation, by which the frame's is divided so that long lags
        // (low voices) are not disfavoured by the window's fall towards its ends.
        windowCorrelation_.assign(maximumLag + 1, 0.0f);
        for (int k = 0; k <= maximumLag; ++k) {
            double sum = 0;
            for (int i = 0; i + k < frameSamples; ++i)
                sum += static_cast<double>(window_[static_cast<std::size_t>(i)]) *
                       window_[static_cast<std::size_t>(i + k)];
            windowCorrelation_[static_cast<std::size_t>(k)] = static_cast<float>(sum);
        }
    }

    /// The power of `fftSize` samples above 4 kHz and in all, through the frame's window.
    std::pair<double, double> bandPower(const float* samples) {
        for (int i = 0; i < fftSize; ++i)
            in_.get()[i] = i < frameSamples ? samples[i] * window_[static_cast<std::size_t>(i)] : 0;
        fftwf_execute(plan_.get());
        double high = 0, total = 0;
        for (int k = 1; k <= fftSize / 2; ++k) {
            const double p =
                out_.get()[k][0] * out_.get()[k][0] + out_.get()[k][1] * out_.get()[k][1];
            total += p;
            if (k * 16000.0 / fftSize >= 4000)
                high += p;
        }
        return {high, total};
    }

    /// The logarithm of the frame's fundamental frequency in hertz, from the last frame given to
    /// `frame`; not a number when the frame has no clear period (a consonant, a pause).
    float pitch() {
        std::copy(in_.get(), in_.get() + frameSamples, pitchIn_.get());
        std::fill(pitchIn_.get() + frameSamples, pitchIn_.get() + pitchFftSize, 0.0f);
        fftwf_execute(pitchForward_.get());
        for (int k = 0; k <= pitchFftSize / 2; ++k) {
            auto& bin = pitchOut_.get()[k];
            bin[0] = bin[0] * bin[0] + bin[1] * bin[1];
            bin[1] = 0;
        }
        fftwf_execute(pitchBackward_.get());
        const float* r = pitchIn_.get();
        if (!(r[0] > 1e-6f))
            return std::numeric_limits<float>::quiet_NaN();
        float best = 0;
        int lag = 0;
        for (int k = minimumLag; k <= maximumLag; ++k) {
            const float c = (r[k] / r[0]) / (windowCorrelation_[static_cast<std::size_t>(k)] /
                                             windowCorrelation_[0]);
            if (c > best) {
                best = c;
                lag = k;
            }
        }
        if (best < 0.5f)
            return std::numeric_limits<float>::quiet_NaN();
        return std::log(static_cast<float>(SpeechAudio::sampleRate) / static_cast<float>(lag));
    }

    /// Coefficients 1 … 19 of the frame at `samples` (of which `available` exist; the rest counts
    /// as silence) into `out`; returns the logarithm of the frame's power.
    float frame(const float* samples, std::size_t available, float* out) {
        std::fill(in_.get(), in_.get() + fftSize, 0.0f);
        const auto n = std::min<std::size_t>(frameSamples, available);
        for (std::size_t i = 0; i < n; ++i)
            in_.get()[i] = samples[i] * window_[i];
        fftwf_execute(plan_.get());
        float total = 0;
        for (int k = 0; k <= fftSize / 2; ++k) {
            const float p =
                out_.get()[k][0] * out_.get()[k][0] + out_.get()[k][1] * out_.get()[k][1];
            power_[static_cast<std::size_t>(k)] = p;
            total += p;
        }
        for (int b = 0; b < bands; ++b) {
            float e = 0;
            const auto& filter = filters_[static_cast<std::size_t>(b)];
            for (int k = 0; k <= fftSize / 2; ++k)
                e += filter[static_cast<std::size_t>(k)] * power_[static_cast<std::size_t>(k)];
            logs_[static_cast<std::size_t>(b)] = std::log(e + 1e-10f);
        }
        for (int c = 1; c < cepstra; ++c) {
            float sum = 0;
            const auto& row = dct_[static_cast<std::size_t>(c)];
            for (int b = 0; b < bands; ++b)
                sum += row[static_cast<std::size_t>(b)] * logs_[static_cast<std::size_t>(b)];
            out[c - 1] = sum;
        }
        return std::log(total + 1e-10f);
    }

private:
    std::unique_ptr<float, RealFree> in_;
    std::unique_ptr<fftwf_complex, ComplexFree> out_;
    std::unique_ptr<fftwf_plan_s, PlanFree> plan_;
    std::vector<float> window_;
    std::vector<std::vector<float>> filters_;
    std::vector<std::vector<float>> dct_;
    std::vector<float> power_;
    std::vector<float> logs_;
    std::unique_ptr<float, RealFree> pitchIn_;
    std::unique_ptr<fftwf_complex, ComplexFree> pitchOut_;
    std::unique_ptr<fftwf_plan_s, PlanFree> pitchForward_;
    std::unique_ptr<fftwf_plan_s, PlanFree> pitchBackward_;
    std::vector<float> windowCorrelation_;
};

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
    std::vector<Stretch> stretches;
    bool narrow = false;  // the cepstra are of the telephone's band (see `narrowHz`)

    std::size_t frames() const { return loudness.size(); }
    float* row(std::size_t frame) { return coefficients.data() + frame * dimension; }
    const float* row(std::size_t frame) const { return coefficients.data() + frame * dimension; }
};

/// A frame's log power in a byte, in steps of a fifth of a nat (under 1 dB): enough to tell
/// sound from pause, for every frame of a long recording.
struct Levels {
    static constexpr float lowest = -25, step = 0.2f;
    static std::uint8_t of(float loudness) {
        return static_cast<std::uint8_t>(
            std::clamp(std::lround((loudness - lowest) / step), 0L, 255L));
    }
    static float value(std::uint8_t level) { return lowest + step * static_cast<float>(level); }
};

/// Takes the sound block by block: the voice-activity detector judges every 10 ms, each frame
/// gets its coefficients, and only frames inside stretches of speech are kept (voiced frames
/// closer than the bridge join; stretches shorter than the shortest are dropped).
class SpeechReader {
public:
    explicit SpeechReader(VoiceActivityDetector::Options options)
        : options_(options), detector_(options),
          bridgeFrames_(std::lround(options.bridgeSeconds * framesPerSecond)) {}

    void add(const std::vector<float>& block) {
        buffer_.insert(buffer_.end(), block.begin(), block.end());
        if (!narrow_) {
            // Nothing is analysed before the band is known: the sound waits (20 s at most).
            for (; bandAt_ + frameSamples <= buffer_.size(); bandAt_ += hopSamples * 4) {
                const auto [high, total] = cepstra_.bandPower(buffer_.data() + bandAt_);
                bandHigh_ += high;
                bandTotal_ += total;
            }
            if (static_cast<double>(buffer_.size()) < bandSeconds * SpeechAudio::sampleRate)
                return;
            decideBand();
        }
        judge();
    }

    void finish() {
        if (!narrow_) {
            decideBand();
            judge();
        }
        analyse(true);
        close();
    }

    /// Whether the recording holds only the telephone's band; set once enough is read.
    std::optional<bool> narrow() const { return narrow_; }

    /// When given, the band is not judged but taken (the background model's trainer).
    void forceBand(bool narrow) {
        narrow_ = narrow;
        cepstra_ = Cepstra(narrow ? narrowHz : wideHz);
    }

private:
    void decideBand() {
        narrow_ = bandTotal_ > 0 &&
                  bandHigh_ < bandTotal_ * std::pow(10.0, -narrowBelowDecibels / 10);
        if (*narrow_)
            cepstra_ = Cepstra(narrowHz);
    }

    void judge() {
        const std::int64_t available = base_ + static_cast<std::int64_t>(buffer_.size());
        const std::int64_t judged = available / hopSamples;
        if (judged > judgedFrames_) {
            const auto from = buffer_.begin() + (judgedFrames_ * hopSamples - base_);
            const auto to = buffer_.begin() + (judged * hopSamples - base_);
            const auto voiced = detector_.frames(std::vector<float>(from, to));
            voiced_.insert(voiced_.end(), voiced.begin(), voiced.end());
            judgedFrames_ = judged;
        }
        analyse(false);
    }

public:

    /// The level of every frame read, coarsely (see `Levels`).
    const std::vector<std::uint8_t>& levels() const { return levels_; }

    /// Frames of speech held now, ended stretches and the open one.
    std::size_t heldFrames() const { return speech_.frames() + pendingLoudness_.size(); }

    /// Frames of the stretches that have ended and not been taken yet.
    std::size_t closedFrames() const { return open_ ? current_.first : speech_.frames(); }

    /// Hands over the stretches that have ended, with their frames, and forgets them; the open
    /// stretch stays.
    Speech takeClosed() {
        const std::size_t closed = closedFrames();
        if (closed == 0 && speech_.stretches.empty())
            return {};
        Speech taken = std::exchange(speech_, {});
        taken.narrow = narrow_.value_or(false);
        if (open_) {
            // The open stretch's frames stay, in storage of their own: what is handed over is
            // let go whole once it has been used.
            const auto rows = static_cast<std::ptrdiff_t>(closed * dimension);
            const auto count = static_cast<std::ptrdiff_t>(closed);
            speech_.coefficients.assign(taken.coefficients.begin() + rows,
                                        taken.coefficients.end());
            speech_.loudness.assign(taken.loudness.begin() + count, taken.loudness.end());
            speech_.pitch.assign(taken.pitch.begin() + count, taken.pitch.end());
            taken.coefficients.resize(closed * dimension);
            taken.loudness.resize(closed);
            taken.pitch.resize(closed);
            current_.first = 0;
        }
        return taken;
    }

private:
    void analyse(bool atEnd) {
        const std::int64_t available = base_ + static_cast<std::int64_t>(buffer_.size());
        float coefficients[dimension];
        while (next_ < judgedFrames_ && (next_ * hopSamples + frameSamples <= available || atEnd)) {
            const auto offset = static_cast<std::size_t>(next_ * hopSamples - base_);
            const float loudness =
                cepstra_.frame(buffer_.data() + offset, buffer_.size() - offset, coefficients);
            const bool voiced = voiced_[static_cast<std::size_t>(next_ - voicedBase_)];
            // Only frames that may be kept need their period.
            const float pitch = voiced || open_ ? cepstra_.pitch() : 0.0f;
            levels_.push_back(Levels::of(loudness));
            take(next_, voiced, coefficients, loudness, pitch);
            ++next_;
        }
        // Samples before the next frame and judgements of frames already taken are done with.
        const auto done = static_cast<std::size_t>(next_ * hopSamples - base_);
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
        base_ += static_cast<std::int64_t>(done);
        voiced_.erase(voiced_.begin(), voiced_.begin() + (next_ - voicedBase_));
        voicedBase_ = next_;
    }

    void take(std::int64_t frame, bool voiced, const float* coefficients, float loudness,
              float pitch) {
        if (voiced) {
            if (open_ && frame - lastVoiced_ - 1 < bridgeFrames_) {
                speech_.coefficients.insert(speech_.coefficients.end(), pending_.begin(),
                                            pending_.end());
                speech_.loudness.insert(speech_.loudness.end(), pendingLoudness_.begin(),
                                        pendingLoudness_.end());
                speech_.pitch.insert(speech_.pitch.end(), pendingPitch_.begin(),
                                     pendingPitch_.end());
            } else {
                close();
                open_ = true;
                current_ = {};
                current_.firstFrame = frame;
                current_.first = speech_.frames();
            }
            pending_.clear();
            pendingLoudness_.clear();
            pendingPitch_.clear();
            speech_.coefficients.insert(speech_.coefficients.end(), coefficients,
                                        coefficients + dimension);
            speech_.loudness.push_back(loudness);
            speech_.pitch.push_back(pitch);
            lastVoiced_ = frame;
            // Talk that never pauses for long (or a noise the detector takes for speech) is
            // cut, so that what waits for its stretch to end stays small.
            if (speech_.frames() - current_.first >= longestStretchFrames)
                close();
        } else if (open_) {
            if (frame - lastVoiced_ < bridgeFrames_) {
                pending_.insert(pending_.end(), coefficients, coefficients + dimension);
                pendingLoudness_.push_back(loudness);
                pendingPitch_.push_back(pitch);
            } else {
                close();
            }
        }
    }

    void close() {
        if (!open_)
            return;
        open_ = false;
        pending_.clear();
        pendingLoudness_.clear();
        pendingPitch_.clear();
        current_.end = speech_.frames();
        current_.range = {static_cast<double>(current_.firstFrame) / framesPerSecond,
                          static_cast<double>(lastVoiced_ + 1) / framesPerSecond};
        if (current_.range.length() < options_.shortestSeconds) {
            speech_.coefficients.resize(current_.first * dimension);
            speech_.loudness.resize(current_.first);
            speech_.pitch.resize(current_.first);
            return;
        }
        speech_.stretches.push_back(current_);
    }

    VoiceActivityDetector::Options options_;
    VoiceActivityDetector detector_;
    Cepstra cepstra_;
    std::optional<bool> narrow_;
    std::size_t bandAt_ = 0;  // the next sample of the buffer the band is judged from
    double bandHigh_ = 0, bandTotal_ = 0;
    std::int64_t bridgeFrames_;
    std::vector<float> buffer_;
    std::int64_t base_ = 0;  // the recording's sample index of buffer_[0]
    std::vector<bool> voiced_;
    std::int64_t voicedBase_ = 0;  // the frame index of voiced_[0]
    std::int64_t judgedFrames_ = 0;
    std::int64_t next_ = 0;  // the next frame to analyse
    bool open_ = false;
    Speech::Stretch current_;
    std::int64_t lastVoiced_ = 0;
    std::vector<std::uint8_t> levels_;  // every frame's, a byte each (a megabyte for 3 hours)
    std::vector<float> pending_;  // frames of a pause that may still be bridged
    std::vector<float> pendingLoudness_;
    std::vector<float> pendingPitch_;
    Speech speech_;
};

/// Count, sum and sum of outer products of coefficient frames: all a full-covariance Gaussian
/// of them needs, and what two groups need to be judged as one.
struct Moments {
    double count = 0;
    std::vector<double> sum = std::vector<double>(dimension, 0.0);
    std::vector<double> products = std::vector<double>(dimension * (dimension + 1) / 2, 0.0);
    /// The same of the logarithm of the frames' fundamental frequency, where they have one.
    double pitchCount = 0, pitchSum = 0, pitchSquares = 0;
    /// The sum and sum of squares of the frames' log power.
    double loudnessSum = 0, loudnessSquares = 0;

    void add(const float* x, float pitch, float loudness) {
        loudnessSum += loudness;
        loudnessSquares += static_cast<double>(loudness) * loudness;
        if (std::isfinite(pitch)) {
            pitchCount += 1;
            pitchSum += pitch;
            pitchSquares += static_cast<double>(pitch) * pitch;
        }
        count += 1;
        std::size_t at = 0;
        for (std::size_t i = 0; i < dimension; ++i) {
            sum[i] += x[i];
            for (std::size_t j = i; j < dimension; ++j)
                products[at++] += static_cast<double>(x[i]) * x[j];
        }
    }
    void add(const Moments& other) {
        pitchCount += other.pitchCount;
        loudnessSum += other.loudnessSum;
        loudnessSquares += other.loudnessSquares;
        pitchSum += other.pitchSum;
        pitchSquares += other.pitchSquares;
        count += other.count;
        for (std::size_t i = 0; i < sum.size(); ++i)
            sum[i] += other.sum[i];
        for (std::size_t i = 0; i < products.size(); ++i)
            products[i] += other.products[i];
    }
    /// The mean and the covariance (full, row by row) of the frames.
    void estimate(std::vector<double>& mean, std::vector<double>& covariance) const {
        const double n = std::max(count, 1.0);
        mean.resize(dimension);
        covariance.resize(dimension * dimension);
        for (std::size_t i = 0; i < dimension; ++i)
            mean[i] = sum[i] / n;
        std::size_t at = 0;
        for (std::size_t i = 0; i < dimension; ++i)
            for (std::size_t j = i; j < dimension; ++j, ++at)
                covariance[i * dimension + j] = covariance[j * dimension + i] =
                    products[at] / n - mean[i] * mean[j];
    }
};

/// A group of frames as the count, the mean and the scatter about the mean of its coefficients
/// (and of its pitch), in single precision: what is kept of every piece of a recording that may
/// last a day. About the mean, single precision loses nothing the clustering could notice.
struct Summary {
    static constexpr std::size_t products = dimension * (dimension + 1) / 2;
    float count = 0;
    std::array<float, dimension> mean{};
    std::array<float, products> scatter{};  // upper triangle, row by row
    float pitchCount = 0, pitchMean = 0, pitchScatter = 0;
    float loudnessMean = 0, loudnessScatter = 0;

    static Summary of(const Moments& m) {
        Summary s;
        s.count = static_cast<float>(m.count);
        const double n = std::max(m.count, 1.0);
        std::array<double, dimension> mu{};
        for (std::size_t i = 0; i < dimension; ++i) {
            mu[i] = m.sum[i] / n;
            s.mean[i] = static_cast<float>(mu[i]);
        }
        std::size_t at = 0;
        for (std::size_t i = 0; i < dimension; ++i)
            for (std::size_t j = i; j < dimension; ++j, ++at)
                s.scatter[at] = static_cast<float>(m.products[at] - m.count * mu[i] * mu[j]);
        s.pitchCount = static_cast<float>(m.pitchCount);
        const double lm = m.loudnessSum / n;
        s.loudnessMean = static_cast<float>(lm);
        s.loudnessScatter = static_cast<float>(std::max(m.loudnessSquares - m.count * lm * lm, 0.0));
        if (m.pitchCount > 0) {
            const double pm = m.pitchSum / m.pitchCount;
            s.pitchMean = static_cast<float>(pm);
            s.pitchScatter =
                static_cast<float>(std::max(m.pitchSquares - m.pitchCount * pm * pm, 0.0));
        }
        return s;
    }

    /// The same frames with every coefficient taken as (value − `centre`) ÷ `unit`.
    void normalise(const std::vector<double>& centre, const std::vector<double>& unit) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < dimension; ++i)
            for (std::size_t j = i; j < dimension; ++j, ++at)
                scatter[at] = static_cast<float>(scatter[at] / (unit[i] * unit[j]));
        for (std::size_t i = 0; i < dimension; ++i)
            mean[i] = static_cast<float>((mean[i] - centre[i]) / unit[i]);
    }

    Moments moments() const {
        Moments m;
        m.count = count;
        for (std::size_t i = 0; i < dimension; ++i)
            m.sum[i] = static_cast<double>(count) * mean[i];
        std::size_t at = 0;
        for (std::size_t i = 0; i < dimension; ++i)
            for (std::size_t j = i; j < dimension; ++j, ++at)
                m.products[at] = scatter[at] + static_cast<double>(count) * mean[i] *
                                                   static_cast<double>(mean[j]);
        m.pitchCount = pitchCount;
        m.loudnessSum = static_cast<double>(count) * loudnessMean;
        m.loudnessSquares = loudnessScatter + static_cast<double>(count) * loudnessMean *
                                                  static_cast<double>(loudnessMean);
        m.pitchSum = static_cast<double>(pitchCount) * pitchMean;
        m.pitchSquares = pitchScatter + static_cast<double>(pitchCount) * pitchMean *
                                            static_cast<double>(pitchMean);
        return m;
    }
};

/// Covariances are estimated from a few hundred frames at most per piece; the small ridge keeps
/// them invertible without moving any real spread (coefficients are in units of the recording's
/// own spread).
constexpr double ridge = 1e-3;

/// The Cholesky factor (lower triangle, row by row) of a covariance with the ridge added, and the
/// logarithm of its determinant.
double choleskyLogDeterminant(std::vector<double> covariance, std::vector<double>* factorOut) {
    std::vector<double> factor(dimension * dimension, 0.0);
    double logDeterminant = 0;
    for (std::size_t j = 0; j < dimension; ++j) {
        double d = covariance[j * dimension + j] + ridge;
        for (std::size_t k = 0; k < j; ++k)
            d -= factor[j * dimension + k] * factor[j * dimension + k];
        d = std::sqrt(std::max(d, ridge));
        factor[j * dimension + j] = d;
        logDeterminant += 2 * std::log(d);
        for (std::size_t i = j + 1; i < dimension; ++i) {
            double v = covariance[i * dimension + j];
            for (std::size_t k = 0; k < j; ++k)
                v -= factor[i * dimension + k] * factor[j * dimension + k];
            factor[i * dimension + j] = v / d;
        }
    }
    if (factorOut)
        *factorOut = std::move(factor);
    return logDeterminant;
}

/// The covariance with its off-diagonal half: a model between the full one, which tells apart
/// voices that differ in how their coefficients move together, and the diagonal one, which is
/// steadier on a few seconds of speech.
std::vector<double> shrunk(std::vector<double> covariance) {
    constexpr double keep = 0.5;
    for (std::size_t i = 0; i < dimension; ++i)
        for (std::size_t j = 0; j < dimension; ++j)
            if (i != j)
                covariance[i * dimension + j] *= keep;
    return covariance;
}

/// A full-covariance Gaussian of a group of frames.
struct Gaussian {
    std::vector<double> mean;
    std::vector<double> covariance;
    std::vector<double> inverse;  // of the covariance, and its log-determinant, when asked for
    double logDeterminant = 0;
    double shrunkLogDeterminant = 0;  // with the correlations between coefficients halved
    double pitchFrames = 0, pitchMean = 0, pitchVariance = 0;

    explicit Gaussian(const Moments& m, bool inverted = false) {
        m.estimate(mean, covariance);
        pitchFrames = m.pitchCount;
        if (m.pitchCount > 0) {
            pitchMean = m.pitchSum / m.pitchCount;
            pitchVariance = std::max(m.pitchSquares / m.pitchCount - pitchMean * pitchMean, 0.0);
        }
        shrunkLogDeterminant = choleskyLogDeterminant(shrunk(covariance), nullptr);
        if (!inverted)
            return;
        std::vector<double> factor;
        logDeterminant = choleskyLogDeterminant(covariance, &factor);
        // Σ⁻¹ = L⁻ᵀ L⁻¹, column by column from the identity.
        inverse.assign(dimension * dimension, 0.0);
        std::vector<double> y(dimension);
        for (std::size_t c = 0; c < dimension; ++c) {
            for (std::size_t i = 0; i < dimension; ++i) {
                double v = i == c ? 1.0 : 0.0;
                for (std::size_t k = 0; k < i; ++k)
                    v -= factor[i * dimension + k] * y[k];
                y[i] = v / factor[i * dimension + i];
            }
            for (std::size_t i = dimension; i-- > 0;) {
                double v = y[i];
                for (std::size_t k = i + 1; k < dimension; ++k)
                    v -= factor[k * dimension + i] * inverse[k * dimension + c];
                inverse[i * dimension + c] = v / factor[i * dimension + i];
            }
        }
    }

    /// Mean log-likelihood per frame of the frames summed in `m`, up to a constant shared by
    /// every Gaussian: −½ (log|Σ| + mean over the frames of (x − μ)ᵀ Σ⁻¹ (x − μ)).
    double meanLogLikelihood(const Moments& m) const {
        const double n = std::max(m.count, 1.0);
        double quadratic = 0;
        for (std::size_t i = 0; i < dimension; ++i)
            for (std::size_t j = 0; j < dimension; ++j) {
                const auto [lo, hi] = std::minmax(i, j);
                const std::size_t at = lo * dimension - lo * (lo - 1) / 2 + (hi - lo);
                const double second = m.products[at] / n - mean[i] * m.sum[j] / n -
                                      mean[j] * m.sum[i] / n + mean[i] * mean[j];
                quadratic += inverse[i * dimension + j] * second;
            }
        return -0.5 * (logDeterminant + quadratic);
    }
};

/// How far apart two groups of frames are, whatever their sizes: the gain in log-likelihood per
/// frame of describing an even mixture of the two by one Gaussian each rather than by one
/// Gaussian for both, log|½Σa + ½Σb + ¼ΔΔᵀ| − ½ log|Σa| − ½ log|Σb| (Δ the difference of the
/// means), on covariances with their correlations halved. Unlike the information criterion it
/// does not grow with the amount of speech, so two long stretches of one voice, each with its
/// own words, do not drift apart as they grow.
struct Distance {
    double cepstral = 0;
    /// The same in the voices' pitch alone; 0 when either has too few voiced frames to say.
    double pitch = 0;

    double total(double pitchWeight) const { return cepstral + pitchWeight * pitch; }
};

Distance distance(const Gaussian& a, const Gaussian& b) {
    std::vector<double> mixed(dimension * dimension);
    for (std::size_t i = 0; i < dimension; ++i)
        for (std::size_t j = 0; j < dimension; ++j) {
            const double di = a.mean[i] - b.mean[i], dj = a.mean[j] - b.mean[j];
            mixed[i * dimension + j] =
                0.5 * (a.covariance[i * dimension + j] + b.covariance[i * dimension + j]) +
                0.25 * di * dj;
        }
    Distance d;
    d.cepstral = choleskyLogDeterminant(shrunk(std::move(mixed)), nullptr) -
                 0.5 * (a.shrunkLogDeterminant + b.shrunkLogDeterminant);
    if (a.pitchFrames >= minimumPitchFrames && b.pitchFrames >= minimumPitchFrames) {
        // A spread of 5 % in frequency at the least: one steady note is not a voice.
        constexpr double pitchRidge = 0.05 * 0.05;
        const double va = a.pitchVariance + pitchRidge, vb = b.pitchVariance + pitchRidge;
        const double delta = a.pitchMean - b.pitchMean;
        d.pitch = std::log(0.5 * va + 0.5 * vb + 0.25 * delta * delta) -
                  0.5 * (std::log(va) + std::log(vb));
    }
    return d;
}

/// What a group of frames tells of a voice against the background model: per component, the
/// share of the frames it takes (N_c) and the sum of their offsets from its mean in units of its
/// spread (G_c), in single precision (some 5 kB a window).
struct BackgroundStats {
    std::vector<float> counts;   // per component
    std::vector<float> offsets;  // per component, `dimension` each

    void add(const BackgroundStats& other) {
        if (counts.empty()) {
            *this = other;
            return;
        }
        for (std::size_t i = 0; i < counts.size(); ++i)
            counts[i] += other.counts[i];
        for (std::size_t i = 0; i < offsets.size(); ++i)
            offsets[i] += other.offsets[i];
    }
    double frames() const {
        double n = 0;
        for (const float c : counts)
            n += c;
        return n;
    }
};

/// Frames against the background model: which components take them, and how well voices in
/// general explain them.
class BackgroundScorer {
public:
    explicit BackgroundScorer(const SpeakerBackgroundModel& model)
        : model_(model), inverseSpread_(model.means.size()), constant_(model.components),
          log_(model.components) {
        for (std::size_t c = 0; c < model.components; ++c) {
            double logDeterminant = 0;
            for (std::size_t d = 0; d < dimension; ++d) {
                const double v = model.variances[c * dimension + d];
                inverseSpread_[c * dimension + d] = static_cast<float>(1 / std::sqrt(v));
                logDeterminant += std::log(v);
            }
            constant_[c] = static_cast<float>(std::log(model.weights[c]) - 0.5 * logDeterminant -
                                              0.5 * dimension * std::log(2 * std::numbers::pi));
        }
    }

    std::size_t components() const { return model_.components; }

    /// Adds the frame (normalised) to `stats`; returns its log-likelihood under the model.
    double add(const float* x, BackgroundStats& stats) {
        const std::size_t n = model_.components;
        if (stats.counts.empty()) {
            stats.counts.assign(n, 0.0f);
            stats.offsets.assign(n * dimension, 0.0f);
        }
        float most = -std::numeric_limits<float>::infinity();
        for (std::size_t c = 0; c < n; ++c) {
            float q = 0;
            const float* m = &model_.means[c * dimension];
            const float* s = &inverseSpread_[c * dimension];
            for (std::size_t d = 0; d < dimension; ++d) {
                const float z = (x[d] - m[d]) * s[d];
                q += z * z;
            }
            log_[c] = constant_[c] - 0.5f * q;
            most = std::max(most, log_[c]);
        }
        double total = 0;
        for (std::size_t c = 0; c < n; ++c)
            total += std::exp(static_cast<double>(log_[c] - most));
        for (std::size_t c = 0; c < n; ++c) {
            const auto share = static_cast<float>(std::exp(static_cast<double>(log_[c] - most)) /
                                                  total);
            if (share < 1e-4f)
                continue;
            stats.counts[c] += share;
            const float* m = &model_.means[c * dimension];
            const float* s = &inverseSpread_[c * dimension];
            float* g = &stats.offsets[c * dimension];
            for (std::size_t d = 0; d < dimension; ++d)
                g[d] += share * (x[d] - m[d]) * s[d];
        }
        return most + std::log(total);
    }

private:
    const SpeakerBackgroundModel& model_;
    std::vector<float> inverseSpread_;
    std::vector<float> constant_;
    std::vector<float> log_;
};

/// A cluster's model: the background model's means moved towards its own frames, the more the
/// more of them a component took (maximum a posteriori adaptation); only the offsets are kept.
struct AdaptedVoice {
    BackgroundStats stats;
    std::vector<double> shift;  // per component and coefficient, in units of the spread
    double frames = 0;

    AdaptedVoice(BackgroundStats s, double relevance) : stats(std::move(s)) {
        frames = std::max(stats.frames(), 1.0);
        shift.resize(stats.offsets.size());
        for (std::size_t c = 0; c < stats.counts.size(); ++c)
            for (std::size_t d = 0; d < dimension; ++d)
                shift[c * dimension + d] =
                    stats.offsets[c * dimension + d] / (stats.counts[c] + relevance);
    }

    /// How much better than voices in general this model explains the frames of `other`, per
    /// frame (from the background model's share of each frame to each component).
    double gainOn(const AdaptedVoice& other) const {
        double gain = 0;
        for (std::size_t c = 0; c < other.stats.counts.size(); ++c) {
            double linear = 0, square = 0;
            for (std::size_t d = 0; d < dimension; ++d) {
                const double s = shift[c * dimension + d];
                linear += other.stats.offsets[c * dimension + d] * s;
                square += s * s;
            }
            gain += linear - 0.5 * other.stats.counts[c] * square;
        }
        return gain / other.frames;
    }
};

/// The cross-likelihood ratio of two clusters: how much better each one's model explains the
/// other's frames than voices in general do, per frame. One voice scores above nothing; two
/// voices below, whatever the amount of speech.
double crossLikelihood(const AdaptedVoice& a, const AdaptedVoice& b) {
    return a.gainOn(b) + b.gainOn(a);
}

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
                               const ClassicDiarizer::Options& options) {
    const std::size_t n = items.size();
    std::vector<Moments> moments;
    std::vector<Gaussian> models;
    std::vector<AdaptedVoice> voices;
    moments.reserve(n);
    models.reserve(n);
    voices.reserve(n);
    for (const auto& item : items) {
        moments.push_back(*item.frames);
        models.emplace_back(*item.frames);
        voices.emplace_back(*item.background, options.relevance);
    }
    // A few seconds of speech are described by what is said in them as much as by who says it:
    // the smaller of two clusters, the farther apart its Gaussian may be and still be one voice.
    // How much speech a cluster stands for: its frames, but a merge with a cluster of the same
    // sound (the same sentence played again) adds little, so that many copies of a few seconds
    // are judged as the few seconds they are, by both criteria.
    std::vector<double> evidence(n);
    for (std::size_t i = 0; i < n; ++i)
        evidence[i] = moments[i].count;
    auto near = [&](std::size_t i, std::size_t j, const Distance& d) {
        const double smaller = std::max(std::min(evidence[i], evidence[j]), 1.0);
        return d.total(options.pitchWeight) <
               options.mergeThreshold + options.shortSpeechAllowance *
                                            (options.referenceSeconds * framesPerSecond / smaller);
    };
    std::vector<Distance> d(n * n);
    std::vector<double> score(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            d[i * n + j] = d[j * n + i] = distance(models[i], models[j]);
            score[i * n + j] = score[j * n + i] = crossLikelihood(voices[i], voices[j]);
        }
    std::vector<bool> alive(n, true);
    std::vector<std::size_t> owner(n);
    for (std::size_t i = 0; i < n; ++i)
        owner[i] = i;
    while (true) {
        double best = options.sameVoiceRatio;
        std::size_t a = 0, b = 0;
        bool found = false;
        for (std::size_t i = 0; i < n; ++i)
            if (alive[i])
                for (std::size_t j = i + 1; j < n; ++j)
                    if (alive[j] && score[i * n + j] > best && near(i, j, d[i * n + j])) {
                        best = score[i * n + j];
                        a = i;
                        b = j;
                        found = true;
                    }
        if (!found)
            break;
        const double novelty =
            std::min(1.0, d[a * n + b].total(options.pitchWeight) / options.novelDistance);
        const double merged =
            std::max(evidence[a], evidence[b]) + novelty * std::min(evidence[a], evidence[b]);
        moments[a].add(moments[b]);
        models[a] = Gaussian(moments[a]);
        // The adapted model learns only as much as the merge added that is new.
        auto stats = voices[a].stats;
        stats.add(voices[b].stats);
        const double scale = merged / std::max(evidence[a] + evidence[b], 1.0);
        for (auto& v : stats.counts)
            v = static_cast<float>(v * scale);
        for (auto& v : stats.offsets)
            v = static_cast<float>(v * scale);
        voices[a] = AdaptedVoice(std::move(stats), options.relevance);
        evidence[a] = merged;
        alive[b] = false;
        for (auto& o : owner)
            if (o == b)
                o = a;
        for (std::size_t k = 0; k < n; ++k)
            if (alive[k] && k != a) {
                d[a * n + k] = d[k * n + a] = distance(models[a], models[k]);
                score[a * n + k] = score[k * n + a] = crossLikelihood(voices[a], voices[k]);
            }
    }
    std::vector<int> groups(n);
    for (std::size_t i = 0; i < n; ++i)
        groups[i] = static_cast<int>(owner[i]);
    return groups;
}

/// Where a voice print's elements lie for voices in general, and how far they spread from one
/// voice to the next: the middle and spread of sixteen generated voices (English of several
/// regions, men and women, German, French, Spanish), the spreads of the coefficients held to at
/// least 3 so that no small one outweighs the rest.
constexpr std::array<double, printLength> printMiddle{
    24.67, 4.44, 17.70, -6.70, -5.47, 0.89,  -8.11, 1.85,  -2.00, 2.46,  -2.23, -0.23, 1.40, 0.25,
    -2.09, 1.02, -0.77, -0.72, -0.45, 29.46, 14.32, 20.17, 13.05, 12.23, 12.44, 10.05, 8.63, 7.43,
    6.10,  6.04, 5.47,  4.59,  4.29,  3.62,  3.56,  2.79,  2.88,  2.58,  4.74,  0.33};
constexpr std::array<double, printLength> printSpread{
    3.60, 3.00, 3.12, 4.53, 5.02, 3.96, 3.56, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00,
    3.00, 3.00, 3.00, 3.00, 3.00, 4.02, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00,
    3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 3.00, 0.16, 0.07};

/// A voice's print from all its frames: the level and the spread of each coefficient, with the
/// recording's normalisation undone so that prints of different recordings can be compared, and
/// the middle and spread of its pitch; each as its distance from voices in general, in units of
/// how much voices differ in it.
std::vector<float> voicePrint(const Moments& m, const std::vector<double>& recordingMean,
                              const std::vector<double>& recordingSpread) {
    std::vector<double> mu, covariance;
    m.estimate(mu, covariance);
    std::array<double, printLength> raw{};
    for (std::size_t k = 0; k < dimension; ++k) {
        raw[k] = mu[k] * recordingSpread[k] + recordingMean[k];
        raw[k + dimension] =
            std::sqrt(std::max(covariance[k * dimension + k], 0.0)) * recordingSpread[k];
    }
    const Gaussian g(m);
    const bool pitched = g.pitchFrames >= minimumPitchFrames;
    raw[2 * dimension] = pitched ? g.pitchMean : printMiddle[2 * dimension];
    raw[2 * dimension + 1] = pitched ? std::sqrt(g.pitchVariance) : printMiddle[2 * dimension + 1];
    // Only four fifths of the middle are taken off: a voice near the middle would otherwise keep
    // only a small remainder that its words decide, and not match itself in the next recording.
    constexpr double middleShare = 0.8;
    std::vector<float> print(printLength);
    for (std::size_t i = 0; i < printLength; ++i)
        print[i] = static_cast<float>((raw[i] - middleShare * printMiddle[i]) / printSpread[i]);
    return print;
}

/// Whether frames sound like a voice. Speech rises and falls by tens of decibels from syllable
/// to syllable and pause to pause; what the detector keeps of steady noise (a fan, a hiss, a
/// hum, a tone) stays within a few. Measured on the frames kept here, the spread of their log
/// power: 60 s of pink noise alone 0.53 (2.3 dB), clusters of the noise between turns 0.21 to
/// 0.53; the 102 voices of twenty of the evaluation's conversations, clean and under pink noise
/// 20 dB below them, 1.08 (4.7 dB) and more. The line lies between the two, at 0.75 (3.3 dB),
/// for sound that is also mostly without a pitch: a voice recorded through a compressor keeps a
/// level nearly as steady as noise (one of the shared voices, 2.3 dB), but a period in nearly
/// every frame, where pink noise shows one in under half (0.44 to 0.48 of its frames; voices
/// 0.51 and more under noise, 0.6 and more clean). A voice also has a pitch that moves: one
/// held for a whole cluster is a tone.
bool voiced(const Moments& m) {
    if (m.count < minimumPitchFrames)
        return true;  // too little to say: the clustering has already judged it
    const double mean = m.loudnessSum / m.count;
    const double spread = std::sqrt(std::max(m.loudnessSquares / m.count - mean * mean, 0.0));
    constexpr double steadiestVoice = 0.75;  // nats of power
    constexpr double mostlyPitched = 0.75;   // of the frames
    if (spread < steadiestVoice && m.pitchCount < mostlyPitched * m.count)
        return false;
    if (m.pitchCount >= minimumPitchFrames) {
        const double pitch = m.pitchSum / m.pitchCount;
        constexpr double steadiestPitch = 0.01;  // a sixtieth of a semitone
        if (std::sqrt(std::max(m.pitchSquares / m.pitchCount - pitch * pitch, 0.0)) <
            steadiestPitch)
            return false;
    }
    return true;
}

struct Piece {
    TimeRange range;
    Summary own;  // its own frames: what the re-assignment judges
    int group = -1;
};

/// The window of a piece chosen for the clustering: the frames of the longer window around it.
struct Window {
    std::size_t piece = 0;
    Summary frames;
    BackgroundStats background;
};

/// Makes pieces of stretches of speech as they are read, and keeps of them only what the
/// clustering and the re-assignment need: each piece's summary, the windows of an even selection
/// of the pieces, and the sums for the recording's normalisation. The level below which frames
/// count as pauses is taken from the loud speech read so far.
class PieceMaker {
public:
    explicit PieceMaker(const ClassicDiarizer::Options& options)
        : options_(options) {}

    bool started() const { return quietest_.has_value(); }
    /// The level below which frames count as pauses.
    float quietest() const { return quietest_.value_or(-std::numeric_limits<float>::infinity()); }

    void add(const Speech& speech) {
        const std::size_t frames = speech.frames();
        if (frames == 0)
            return;
        if (!scorer_)
            scorer_.emplace(speech.narrow ? SpeakerBackgroundModel::narrowband()
                                          : SpeakerBackgroundModel::builtIn());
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
                backgroundUnit_[k] = static_cast<float>(
                    1 / std::sqrt(std::max(squares[k] / keptFrames - m * m, 1e-12)));
            }
        }

        // Stretches are cut into pieces; each piece is judged by its own frames and, for the
        // clustering, by those of a longer window around it within its stretch, which holds
        // enough words that its model describes the voice more than what is said.
        for (const auto& stretch : speech.stretches) {
            const auto& r = stretch.range;
            const auto count = std::max<std::size_t>(
                1, static_cast<std::size_t>(std::lround(r.length() / options_.pieceSeconds)));
            const double step = r.length() / static_cast<double>(count);
            auto rowOf = [&](double seconds) {
                const auto frame =
                    static_cast<std::int64_t>(std::lround(seconds * framesPerSecond));
                return std::clamp<std::size_t>(
                    stretch.first + static_cast<std::size_t>(
                                        std::max<std::int64_t>(frame - stretch.firstFrame, 0)),
                    stretch.first, stretch.end);
            };
            for (std::size_t i = 0; i < count; ++i) {
                Piece piece;
                piece.range = {r.lower + step * static_cast<double>(i),
                               r.lower + step * static_cast<double>(i + 1)};
                Moments own, window;
                for (auto f = rowOf(piece.range.lower); f < rowOf(piece.range.upper); ++f)
                    if (kept[f])
                        own.add(speech.row(f), speech.pitch[f], speech.loudness[f]);
                if (own.count == 0)
                    continue;  // nothing of it is speech loud enough to judge
                const double centre = (piece.range.lower + piece.range.upper) / 2;
                const double half = std::max(options_.windowSeconds, step) / 2;
                const auto from = rowOf(centre - half), to = rowOf(centre + half);
                for (auto f = from; f < to; ++f)
                    if (kept[f])
                        window.add(speech.row(f), speech.pitch[f], speech.loudness[f]);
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

    const ClassicDiarizer::Options& options_;
    std::optional<BackgroundScorer> scorer_;  // of the recording's band, from its first speech
    std::vector<float> backgroundCentre_, backgroundUnit_;
    std::optional<float> quietest_;
    std::vector<std::uint32_t> histogram_ = std::vector<std::uint32_t>(binCount, 0);
    std::size_t counted_ = 0;
    std::size_t eligible_ = 0;
    std::size_t stride_ = 1;
};


/// The detector ends speech a little early and starts it late, and leaves out short pauses that
/// a listener hears as part of the talk: each segment reaches over the frames beside it that
/// still sound (louder than both the recording's pauses and its quietest speech), for at most
/// `extend` seconds and never into a neighbour, and two segments of one speaker closer than
/// `join` become one.
void reachSound(std::vector<DiarizationEngine::Segment>& segments,
                const std::vector<std::uint8_t>& levels, float quietest,
                const ClassicDiarizer::Options& options) {
    if (segments.empty() || levels.empty())
        return;
    auto sorted = levels;
    const auto pause = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 5);
    std::nth_element(sorted.begin(), pause, sorted.end());
    const float floor = Levels::value(*pause) +
                        static_cast<float>(options.soundDecibels * std::log(10.0) / 10);
    const float least = std::max(floor, quietest);
    auto sounds = [&](std::int64_t f) {
        return f >= 0 && f < static_cast<std::int64_t>(levels.size()) &&
               Levels::value(levels[static_cast<std::size_t>(f)]) >= least;
    };
    const auto reach = std::llround(options.extendSeconds * framesPerSecond);
    const auto total = static_cast<std::int64_t>(levels.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto& s = segments[i];
        const std::int64_t before =
            i > 0 ? std::llround(segments[i - 1].end * framesPerSecond) : 0;
        const std::int64_t after =
            i + 1 < segments.size() ? std::llround(segments[i + 1].start * framesPerSecond) : total;
        auto first = std::llround(s.start * framesPerSecond);
        auto last = std::llround(s.end * framesPerSecond);
        for (std::int64_t n = 0; n < reach && first > before && sounds(first - 1); ++n)
            --first;
        for (std::int64_t n = 0; n < reach && last < after && sounds(last); ++n)
            ++last;
        s.start = std::min(s.start, static_cast<float>(static_cast<double>(first) / framesPerSecond));
        s.end = std::max(s.end, static_cast<float>(static_cast<double>(last) / framesPerSecond));
    }
    const auto join = static_cast<float>(options.joinSeconds);
    // A gap of one speaker's that holds no pause (its level, a tenth of a second at a time,
    // never stays down at the recording's pauses for as long as `joinSeconds`) is speech the
    // detector lost to the noise, inside one turn.
    const auto pauseFrames = std::llround(options.joinSeconds * framesPerSecond);
    auto holdsPause = [&](std::int64_t from, std::int64_t to) {
        constexpr std::int64_t smoothing = 10;
        std::int64_t quiet = 0;
        for (std::int64_t f = from; f < to; ++f) {
            double sum = 0;
            std::int64_t n = 0;
            for (auto g = std::max<std::int64_t>(f - smoothing / 2, 0);
                 g < std::min<std::int64_t>(f + smoothing / 2, total); ++g, ++n)
                sum += Levels::value(levels[static_cast<std::size_t>(g)]);
            quiet = n > 0 && sum / static_cast<double>(n) < least ? quiet + 1 : 0;
            if (quiet >= pauseFrames)
                return true;
        }
        return false;
    };
    const auto fill = static_cast<float>(options.fillSeconds);
    std::size_t kept = 0;
    for (std::size_t i = 1; i < segments.size(); ++i) {
        auto& previous = segments[kept];
        const float gap = segments[i].start - previous.end;
        if (segments[i].speaker == previous.speaker &&
            (gap < join ||
             (gap < fill && !holdsPause(std::llround(previous.end * framesPerSecond),
                                        std::llround(segments[i].start * framesPerSecond)))))
            previous.end = std::max(previous.end, segments[i].end);
        else
            segments[++kept] = segments[i];
    }
    segments.resize(kept + 1);
}

}  // namespace

void ClassicDiarizer::prepare(const std::filesystem::path&) {
    Cepstra check;
    VoiceActivityDetector().frames(std::vector<float>(VoiceActivityDetector::frameSamples, 0.0f));
}

std::vector<float> ClassicDiarizer::speechFrames(const std::vector<float>& samples,
                                                 bool narrowband) {
    VoiceActivityDetector::Options vad;
    vad.bridgeSeconds = 0.25;
    SpeechReader reader(vad);
    reader.forceBand(narrowband);
    for (std::size_t at = 0; at < samples.size(); at += blockSamples) {
        const auto end = std::min(samples.size(), at + static_cast<std::size_t>(blockSamples));
        reader.add(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                      samples.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    reader.finish();
    const Speech speech = reader.takeClosed();
    if (speech.frames() == 0)
        return {};
    // The frames the diarizer keeps: those within its quiet drop of the loud speech.
    auto sorted = speech.loudness;
    const auto loud = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * 9 / 10);
    std::nth_element(sorted.begin(), loud, sorted.end());
    const float quietest =
        *loud - static_cast<float>(Options{}.quietDecibels * std::log(10.0) / 10);
    std::vector<double> sum(dimension, 0.0), squares(dimension, 0.0);
    std::vector<float> frames;
    for (std::size_t f = 0; f < speech.frames(); ++f)
        if (speech.loudness[f] >= quietest) {
            const float* x = speech.row(f);
            frames.insert(frames.end(), x, x + dimension);
            for (std::size_t k = 0; k < dimension; ++k) {
                sum[k] += x[k];
                squares[k] += static_cast<double>(x[k]) * x[k];
            }
        }
    const double n = static_cast<double>(frames.size() / dimension);
    for (std::size_t k = 0; k < dimension; ++k) {
        const double m = sum[k] / n;
        const double unit = 1 / std::sqrt(std::max(squares[k] / n - m * m, 1e-12));
        for (std::size_t f = k; f < frames.size(); f += dimension)
            frames[f] = static_cast<float>((frames[f] - m) * unit);
    }
    return frames;
}

DiarizationEngine::Result ClassicDiarizer::process(const std::filesystem::path& audio,
                                                   const Progress& progress) {
    SpeechAudio sound(audio);
    const double duration = sound.duration();
    double read = 0;
    return diarize(
        [&] {
            auto block = sound.read(blockSamples);
            read += static_cast<double>(block.size()) / SpeechAudio::sampleRate;
            if (progress && duration > 0)
                progress(std::min(readingUnits, static_cast<int>(readingUnits * read / duration)),
                         totalUnits);
            return block;
        },
        progress, nullptr);
}

DiarizationEngine::Result ClassicDiarizer::process(const std::vector<float>& samples,
                                                   const Progress& progress,
                                                   Statistics* statistics) const {
    std::size_t at = 0;
    return diarize(
        [&] {
            const auto n = std::min(samples.size() - at, static_cast<std::size_t>(blockSamples));
            std::vector<float> block(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                     samples.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
            if (progress && !samples.empty())
                progress(static_cast<int>(readingUnits * static_cast<double>(at) /
                                          static_cast<double>(samples.size())),
                         totalUnits);
            return block;
        },
        progress, statistics);
}

DiarizationEngine::Result ClassicDiarizer::diarize(const std::function<std::vector<float>()>& read,
                                                   const Progress& progress,
                                                   Statistics* statistics) const {
    VoiceActivityDetector::Options vad;
    vad.bridgeSeconds = options_.bridgeSeconds;
    vad.aggressiveness = options_.speechAggressiveness;
    SpeechReader reader(vad);
    PieceMaker maker(options_);
    Statistics figures;
    const auto settlingFrames =
        static_cast<std::size_t>(std::max(options_.settlingSeconds, 1.0) * framesPerSecond);
    while (true) {
        const auto block = read();
        if (block.empty())
            break;
        reader.add(block);
        figures.mostHeldFrames = std::max(figures.mostHeldFrames, reader.heldFrames());
        if (maker.started() || reader.closedFrames() >= settlingFrames)
            maker.add(reader.takeClosed());
    }
    reader.finish();
    figures.mostHeldFrames = std::max(figures.mostHeldFrames, reader.heldFrames());
    maker.add(reader.takeClosed());
    figures.pieces = maker.pieces.size();
    figures.mostHeldWindows = maker.mostHeld;
    if (statistics)
        *statistics = figures;
    if (progress)
        progress(readingUnits, totalUnits);

    Result result;
    result.speakerEmbeddings.emplace();
    auto& pieces = maker.pieces;
    if (maker.keptFrames == 0 || pieces.empty()) {
        if (progress)
            progress(totalUnits, totalUnits);
        return result;
    }

    // Each coefficient in units of its spread over the recording's speech, around its mean: what
    // the microphone and the room add to every frame alike falls away.
    std::vector<double> mean(dimension, 0.0), spread(dimension, 0.0);
    for (std::size_t k = 0; k < dimension; ++k) {
        mean[k] = maker.sum[k] / maker.keptFrames;
        spread[k] =
            std::sqrt(std::max(maker.squares[k] / maker.keptFrames - mean[k] * mean[k], 1e-12));
    }
    for (auto& piece : pieces)
        piece.own.normalise(mean, spread);
    auto& windows = maker.selection.empty() ? maker.fallback : maker.selection;

    // The pieces chosen (an even selection when there are many) are clustered by their windows;
    // the rest are placed by the re-assignment, which keeps hours of speech within seconds.
    std::vector<std::size_t> described(pieces.size());
    for (std::size_t p = 0; p < pieces.size(); ++p)
        described[p] = p;
    std::vector<Moments> chosen;
    std::vector<BackgroundStats> chosenStats;
    std::vector<std::size_t> chosenPieces;
    const std::size_t most = std::max<std::size_t>(options_.clusteredWindows, 1);
    const std::size_t stride = (windows.size() + most - 1) / most;
    for (std::size_t i = 0; i < windows.size(); i += std::max<std::size_t>(stride, 1)) {
        windows[i].frames.normalise(mean, spread);
        chosen.push_back(windows[i].frames.moments());
        chosenStats.push_back(std::move(windows[i].background));
        chosenPieces.push_back(windows[i].piece);
    }
    windows = {};
    figures.clusteredWindows = chosen.size();
    if (statistics)
        *statistics = figures;
    std::vector<ClusterItem> items;
    for (std::size_t i = 0; i < chosen.size(); ++i)
        items.push_back({&chosen[i], &chosenStats[i]});
    // Noise brings every voice nearer to the others: the louder the recording's pauses are
    // against its loud speech, the more alike two voices may be and still be two.
    auto clustering = options_;
    {
        auto sorted = reader.levels();
        const auto pause = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 5);
        std::nth_element(sorted.begin(), pause, sorted.end());
        const double loud = maker.quietest() + options_.quietDecibels * std::log(10.0) / 10;
        const double snr = (loud - Levels::value(*pause)) * 10 / std::log(10.0);
        const double noisy = std::clamp((options_.cleanDecibels - snr) /
                                            (options_.cleanDecibels - options_.noisyDecibels),
                                        0.0, 1.0);
        clustering.sameVoiceRatio = options_.sameVoiceRatio +
                                    noisy * (options_.noisyVoiceRatio - options_.sameVoiceRatio);
    }
    const auto groups = clusterVoices(items, clustering);
    for (std::size_t i = 0; i < chosenPieces.size(); ++i)
        pieces[chosenPieces[i]].group = groups[i];
    chosen = {};
    chosenStats = {};

    auto groupMoments = [&] {
        std::map<int, Moments> byGroup;
        for (auto p : described)
            if (pieces[p].group >= 0)
                byGroup[pieces[p].group].add(pieces[p].own.moments());
        return byGroup;
    };

    // A group with too little speech to be a voice of its own is a stray part of another: it
    // joins the group it is closest to, the smallest first.
    const double shortestFrames = options_.shortestSpeakerSeconds * framesPerSecond;
    while (true) {
        auto byGroup = groupMoments();
        if (byGroup.size() < 2)
            break;
        int smallest = -1;
        for (const auto& [group, m] : byGroup)
            if (m.count < shortestFrames && (smallest < 0 || m.count < byGroup[smallest].count))
                smallest = group;
        if (smallest < 0)
            break;
        const Gaussian own(byGroup[smallest]);
        int into = -1;
        double closest = 0;
        for (const auto& [group, m] : byGroup) {
            if (group == smallest)
                continue;
            const double d = distance(own, Gaussian(m)).total(options_.pitchWeight);
            if (into < 0 || d < closest) {
                closest = d;
                into = group;
            }
        }
        for (auto p : described)
            if (pieces[p].group == smallest)
                pieces[p].group = into;
    }

    // Re-segmentation: every piece, clustered or not, goes to the voice that explains its own
    // frames best, so that a short turn inside a long window is not lost to its neighbours; a
    // few rounds settle pieces that the greedy merging left with the wrong group.
    for (int round = 0; round < 5; ++round) {
        std::map<int, Gaussian> models;
        for (const auto& [group, m] : groupMoments())
            models.emplace(group, Gaussian(m, true));
        bool moved = false;
        for (auto p : described) {
            int best = -1;
            double most = 0;
            const Moments own = pieces[p].own.moments();
            for (const auto& [group, model] : models)
                if (const double l = model.meanLogLikelihood(own); best < 0 || l > most) {
                    most = l;
                    best = group;
                }
            moved = moved || best != pieces[p].group;
            pieces[p].group = best;
        }
        if (!moved)
            break;
    }

    // What the detector kept but holds no voice (steady noise, a hum, a tone) is nobody.
    std::set<int> noise;
    for (const auto& [group, m] : groupMoments())
        if (!voiced(m))
            noise.insert(group);

    // Speakers named in order of first appearance; neighbouring pieces of one speaker within a
    // stretch make one segment.
    std::map<int, std::string> names;
    std::map<std::string, Moments> voices;
    for (auto p : described) {
        const auto& piece = pieces[p];
        if (noise.contains(piece.group))
            continue;
        if (!names.contains(piece.group))
            names[piece.group] = "S" + std::to_string(names.size() + 1);
        const auto& name = names[piece.group];
        voices[name].add(piece.own.moments());
        auto& segments = result.segments;
        if (!segments.empty() && segments.back().speaker == name &&
            std::fabs(segments.back().end - static_cast<float>(piece.range.lower)) < 1e-3f) {
            segments.back().end = static_cast<float>(piece.range.upper);
            continue;
        }
        segments.push_back({name,
                            {},
                            static_cast<float>(piece.range.lower),
                            static_cast<float>(piece.range.upper)});
    }
    reachSound(result.segments, reader.levels(), maker.quietest(), options_);
    for (const auto& [name, m] : voices)
        (*result.speakerEmbeddings)[name] = voicePrint(m, mean, spread);
    if (progress)
        progress(totalUnits, totalUnits);
    return result;
}

}  // namespace quillmere
