/*
 * Turns recorded speech into one unit-length vector per speaker. A stream cuts the sound into
 * overlapping frames and hands each one's energy and features to a sink, which asks a cursor whose
 * turns the frame lies in. The sound is read twice: the first pass settles each voice's energy
 * threshold, mean and scale, and the second gathers the frames normalised with them, whose
 * adaptation is then projected and scaled. Speakers are matched across these steps only by index,
 * in the order of the turns map.
 */
#include "QuillmerePipeline/Speakers/VoicePrinter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <optional>
#include <utility>

#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "QuillmerePipeline/Speakers/MainsHum.hpp"

namespace quillmere {

namespace {

// Bins lie 31.25 Hz apart (16000 / 512). A frame of 400 samples is followed by zeros up to this
// size, which must stay a power of two for the radix-2 loops.
constexpr int fftSize = 512;
constexpr int bins = fftSize / 2 + 1;
constexpr int melBands = 24;
// Only the telephone band: what an 8 kHz recording, a laptop microphone and a compressed
// chunk all still carry, so that one person's prints do not move with the recording's quality.
constexpr double lowHz = 100;
constexpr double highHz = 3800;
constexpr float preEmphasis = 0.97f;

// Frame energies in decibels below full scale, in bins of 1 dB, for choosing the voiced frames.
constexpr int energyBins = 120;
constexpr double lowestDb = -120;
// Frames quieter than this (dB below full scale) hold no voice, however quiet the recording.
constexpr int silence = 50;  // -70 dB

// Floors to whole decibels above -120, so -70 dB gives bin 50. The clamp puts full scale and
// louder into bin 119 and keeps the result a valid index.
int energyBin(float db) {
    return std::clamp(static_cast<int>(std::floor(db - lowestDb)), 0, energyBins - 1);
}

/// A radix-2 transform of one fixed size. Its own, not FFTW's: FFTW's planner may not be called
/// from two threads at once, and the prints are measured beside other engines.
class Transform {
public:
    Transform() {
        for (int i = 0; i < fftSize / 2; ++i)
            twiddles_[i] = std::polar(1.0f, static_cast<float>(-2 * std::numbers::pi * i / fftSize));
        // Counts j upwards from its top bit, with the carry running down, which gives the
        // bit-reversed index directly: 1 maps to 256, 2 to 128, 3 to 384.
        for (int i = 0, j = 0; i < fftSize; ++i) {
            reversed_[i] = j;
            int bit = fftSize >> 1;
            for (; j & bit; bit >>= 1)
                j ^= bit;
            j |= bit;
        }
    }

    /// The power spectrum of `frame` (fftSize samples) into `power` (bins values).
    void power(const float* frame, float* power) {
        // Scattering the input in bit-reversed order lets the butterflies work in place and leave
        // the spectrum in natural order.
        for (int i = 0; i < fftSize; ++i)
            work_[reversed_[i]] = {frame[i], 0.0f};
        for (int size = 2; size <= fftSize; size <<= 1) {
            // The table holds the factors of the full size only, and a smaller stage strides
            // through it: size 8 uses entries 0, 64, 128 and 192.
            const int half = size / 2, step = fftSize / size;
            for (int start = 0; start < fftSize; start += size)
                for (int k = 0; k < half; ++k) {
                    const auto t = twiddles_[k * step] * work_[start + k + half];
                    // The difference is written first, because the sum then overwrites the old
                    // value that both need.
                    work_[start + k + half] = work_[start + k] - t;
                    work_[start + k] += t;
                }
        }
        // The input is real, so the upper half of the spectrum mirrors the lower and 257 bins hold
        // all of it.
        for (int i = 0; i < bins; ++i)
            power[i] = std::norm(work_[i]);
    }

private:
    std::array<std::complex<float>, fftSize / 2> twiddles_{};
    std::array<int, fftSize> reversed_{};
    // Scratch space overwritten by each call, so one Transform cannot serve two threads at once.
    std::array<std::complex<float>, fftSize> work_{};
};

/// Mel cepstra and their slopes of a stream of 16 kHz sound, one frame every 10 ms, each handed
/// on with its index and its energy.
class CepstrumStream {
public:
    using Sink = std::function<void(std::int64_t frame, float energyDb, const float* feature)>;

    explicit CepstrumStream(Sink sink) : sink_(std::move(sink)) {
        // A Hamming window: it falls to 0.08 at both ends, so that the cut edges of a frame leak
        // less into distant bins.
        for (int i = 0; i < VoicePrinter::frameSamples; ++i)
            window_[i] = static_cast<float>(
                0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (VoicePrinter::frameSamples - 1)));
        auto mel = [](double hz) { return 2595 * std::log10(1 + hz / 700); };
        auto hz = [](double m) { return 700 * (std::pow(10, m / 2595) - 1); };
        // Filter b rises from edges[b] to a peak at edges[b + 1] and falls to edges[b + 2], so 24
        // overlapping bands need 26 edges, evenly spaced in mel.
        std::array<double, melBands + 2> edges{};
        for (int b = 0; b < melBands + 2; ++b)
            edges[b] = hz(mel(lowHz) + (mel(highHz) - mel(lowHz)) * b / (melBands + 1));
        for (int b = 0; b < melBands; ++b)
            for (int i = 0; i < bins; ++i) {
                const double f = static_cast<double>(i) * VoicePrinter::sampleRate / fftSize;
                double w = 0;
                if (f > edges[b] && f < edges[b + 1])
                    w = (f - edges[b]) / (edges[b + 1] - edges[b]);
                else if (f >= edges[b + 1] && f < edges[b + 2])
                    w = (edges[b + 2] - f) / (edges[b + 2] - edges[b + 1]);
                filters_[b][i] = static_cast<float>(w);
            }
        // Starting at c + 1 leaves out the constant term. A change of gain adds the same amount to
        // every log band, which these cosines sum to zero, so loudness barely touches the cepstra.
        for (int c = 0; c < VoicePrinter::cepstra; ++c)
            for (int b = 0; b < melBands; ++b)
                dct_[c][b] = static_cast<float>(
                    std::cos(std::numbers::pi * (c + 1) * (b + 0.5) / melBands) *
                    std::sqrt(2.0 / melBands));
    }

    // Frames do not depend on how the sound is split into blocks: what is left after the last
    // whole frame, fewer than 400 samples, waits in pending_ for the next call.
    void push(const std::vector<float>& samples) {
        pending_.insert(pending_.end(), samples.begin(), samples.end());
        std::size_t used = 0;
        while (pending_.size() - used >= static_cast<std::size_t>(VoicePrinter::frameSamples)) {
            frame(pending_.data() + used);
            used += VoicePrinter::hopSamples;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }

    /// Hands on the last frames, whose slopes see past the end as the last frame again.
    void finish() {
        // Call this once, after the last push: the padding stays in the frame count and would
        // shift any later frame. Sound shorter than one frame has nothing to hand on.
        if (seen_ == 0)
            return;
        for (int k = 0; k < 2 && emitted_ < seen_; ++k)
            remember(history_[(seen_ - 1) % 5], energies_[(seen_ - 1) % 5], false);
    }

private:
    using Cepstra = std::array<float, VoicePrinter::cepstra>;

    void frame(const float* samples) {
        std::array<float, fftSize> x{};
        double energy = 0;
        // Each frame starts from its own first sample, since the sample before it is not passed
        // in; the overlap means no state could simply carry over from the previous call.
        float previous = samples[0];
        for (int i = 0; i < VoicePrinter::frameSamples; ++i) {
            energy += static_cast<double>(samples[i]) * samples[i];
            x[i] = (samples[i] - preEmphasis * previous) * window_[i];
            previous = samples[i];
        }
        // The level is taken from the raw samples, before pre-emphasis and window. The small term
        // makes digital silence -120 dB instead of minus infinity.
        const float db = static_cast<float>(
            10 * std::log10(energy / VoicePrinter::frameSamples + 1e-12));
        std::array<float, bins> power{};
        transform_.power(x.data(), power.data());
        std::array<float, melBands> logMel{};
        for (int b = 0; b < melBands; ++b) {
            float e = 0;
            for (int i = 0; i < bins; ++i)
                e += filters_[b][i] * power[i];
            // The floor keeps the logarithm finite for a band without energy.
            logMel[b] = std::log(e + 1e-9f);
        }
        Cepstra c{};
        for (int k = 0; k < VoicePrinter::cepstra; ++k) {
            float s = 0;
            for (int b = 0; b < melBands; ++b)
                s += dct_[k][b] * logMel[b];
            c[k] = s;
        }
        remember(c, db, true);
    }

    /// Keeps the last five frames and hands on the one two back, whose slope they now allow.
    void remember(const Cepstra& c, float db, bool real) {
        if (real) {
            if (seen_ == 0)
                for (int k = 0; k < 5; ++k) {
                    history_[k] = c;
                    energies_[k] = db;
                }
            history_[seen_ % 5] = c;
            energies_[seen_ % 5] = db;
            ++seen_;
        } else {
            // A frame past the end stands in as the last one again.
            ++padding_;
        }
        const std::int64_t latest = seen_ - 1 + padding_;
        const std::int64_t t = latest - 2;
        // The first two frames only fill the history, and no frame is handed on twice.
        if (t < 0 || t < emitted_)
            return;
        // Positions before the start or past the end read the nearest real frame. The five
        // positions around t are still in the ring, as t + 2 is the latest.
        auto at = [&](std::int64_t i) -> const Cepstra& {
            i = std::clamp<std::int64_t>(i, 0, seen_ - 1);
            return history_[static_cast<std::size_t>(i % 5)];
        };
        std::array<float, VoicePrinter::featureSize> feature{};
        const Cepstra& centre = at(t);
        for (int k = 0; k < VoicePrinter::cepstra; ++k) {
            feature[k] = centre[k];
            // The least-squares slope over five frames: a coefficient rising by 1 per frame gives
            // (2 + 2 * 4) / 10 = 1.
            feature[VoicePrinter::cepstra + k] =
                ((at(t + 1)[k] - at(t - 1)[k]) + 2 * (at(t + 2)[k] - at(t - 2)[k])) / 10;
        }
        sink_(t, energies_[static_cast<std::size_t>(t % 5)], feature.data());
        emitted_ = t + 1;
    }

    Sink sink_;
    Transform transform_;
    std::array<float, VoicePrinter::frameSamples> window_{};
    std::array<std::array<float, bins>, melBands> filters_{};
    std::array<std::array<float, melBands>, VoicePrinter::cepstra> dct_{};
    std::vector<float> pending_;
    std::array<Cepstra, 5> history_{};
    std::array<float, 5> energies_{};
    std::int64_t seen_ = 0, padding_ = 0, emitted_ = 0;
};

/// The frame energies of one voice and its features' sums by energy, so that the voiced frames
/// can be chosen and normalised after one reading.
struct EnergyProfile {
    std::array<double, energyBins> counts{};
    // One row of featureSize sums per energy bin. Keeping the bins apart lets the threshold be
    // chosen afterwards, without storing frames or reading the sound again for it.
    std::vector<double> sums = std::vector<double>(energyBins * VoicePrinter::featureSize, 0.0);
    std::vector<double> squares = std::vector<double>(energyBins * VoicePrinter::featureSize, 0.0);

    void add(float db, const float* feature) {
        const int bin = energyBin(db);
        counts[bin] += 1;
        double* s = &sums[static_cast<std::size_t>(bin) * VoicePrinter::featureSize];
        double* q = &squares[static_cast<std::size_t>(bin) * VoicePrinter::featureSize];
        for (int d = 0; d < VoicePrinter::featureSize; ++d) {
            s[d] += feature[d];
            q[d] += static_cast<double>(feature[d]) * feature[d];
        }
    }

    /// The lowest energy bin of the frames taken as voiced: within 30 dB of the loud end, and
    /// clear of the steady floor a noisy room leaves in the pauses.
    int threshold() const {
        double total = 0;
        for (double c : counts)
            total += c;
        // The first bin at which the running count reaches the share p of all frames; without
        // frames that is bin 0.
        auto percentile = [&](double p) {
            double running = 0;
            for (int b = 0; b < energyBins; ++b) {
                running += counts[b];
                if (running >= p * total)
                    return b;
            }
            return energyBins - 1;
        };
        const int loud = percentile(0.95), floor = percentile(0.10);
        // With loud 95 and floor 60 the result is 66, six above the floor. With floor 90 it would
        // be 96, so the cap at loud - 10 gives 85 and keeps the loudest speech. A voice without
        // frames gets the silence bin, 50.
        return std::max(silence, std::min(std::max(loud - 30, floor + 6), loud - 10));
    }
};

struct Normalisation {
    std::array<float, VoicePrinter::featureSize> mean{};
    std::array<float, VoicePrinter::featureSize> scale{};
    int threshold = 0;
    double frames = 0;
};

// Adds up the bins from the threshold upwards, so mean and scale describe the voiced frames alone
// and pauses do not pull on them.
Normalisation normalisation(const EnergyProfile& profile) {
    Normalisation n;
    n.threshold = profile.threshold();
    std::array<double, VoicePrinter::featureSize> sum{}, square{};
    for (int b = n.threshold; b < energyBins; ++b) {
        n.frames += profile.counts[b];
        for (int d = 0; d < VoicePrinter::featureSize; ++d) {
            sum[d] += profile.sums[static_cast<std::size_t>(b) * VoicePrinter::featureSize + d];
            square[d] +=
                profile.squares[static_cast<std::size_t>(b) * VoicePrinter::featureSize + d];
        }
    }
    for (int d = 0; d < VoicePrinter::featureSize; ++d) {
        const double mean = n.frames > 0 ? sum[d] / n.frames : 0;
        const double variance = n.frames > 0 ? square[d] / n.frames - mean * mean : 0;
        n.mean[d] = static_cast<float>(mean);
        // The floor on the variance limits the scale to about 1000 and covers a feature that never
        // changes, or a variance that rounding made slightly negative.
        n.scale[d] = static_cast<float>(1 / std::sqrt(std::max(variance, 1e-6)));
    }
    return n;
}

/// The background's occupancy and first-order statistics of one voice's normalised frames.
class Statistics {
public:
    explicit Statistics(const VoicePrinterModel& model)
        : model_(model), occupancy_(static_cast<std::size_t>(model.components), 0.0),
          first_(static_cast<std::size_t>(model.components) * model.featureSize, 0.0),
          logLikelihood_(static_cast<std::size_t>(model.components)) {
        constants_.resize(static_cast<std::size_t>(model.components));
        precisions_.resize(model.variances.size());
        for (int c = 0; c < model.components; ++c) {
            // All that does not depend on the frame is worked out once: the log weight and the
            // Gaussian's normalising term. The floor keeps a zero weight from giving minus
            // infinity.
            double k = std::log(std::max(model.weights[c], 1e-30f));
            for (int d = 0; d < model.featureSize; ++d) {
                const auto i = static_cast<std::size_t>(c) * model.featureSize + d;
                k -= 0.5 * std::log(2 * std::numbers::pi * model.variances[i]);
                precisions_[i] = 1 / model.variances[i];
            }
            constants_[static_cast<std::size_t>(c)] = static_cast<float>(k);
        }
    }

    // Reads model.featureSize values from x, which must already be normalised, and shares the
    // frame among the components by their posteriors.
    void add(const float* x) {
        const int components = model_.components, size = model_.featureSize;
        float best = -1e30f;
        for (int c = 0; c < components; ++c) {
            const float* mean = &model_.means[static_cast<std::size_t>(c) * size];
            const float* precision = &precisions_[static_cast<std::size_t>(c) * size];
            float q = 0;
            for (int d = 0; d < size; ++d) {
                const float e = x[d] - mean[d];
                q += e * e * precision[d];
            }
            logLikelihood_[c] = constants_[c] - 0.5f * q;
            best = std::max(best, logLikelihood_[c]);
        }
        float total = 0;
        for (int c = 0; c < components; ++c) {
            // Subtracting the best value first keeps the exponentials from all vanishing:
            // exp(-200) is zero in a float. The best component becomes 1, so the total cannot be
            // zero.
            logLikelihood_[c] = std::exp(logLikelihood_[c] - best);
            total += logLikelihood_[c];
        }
        for (int c = 0; c < components; ++c) {
            const float posterior = logLikelihood_[c] / total;
            // Negligible shares are skipped to save the inner loop, so the occupancies may add up
            // to slightly less than the frame count.
            if (posterior < 1e-5f)
                continue;
            occupancy_[c] += posterior;
            double* f = &first_[static_cast<std::size_t>(c) * size];
            for (int d = 0; d < size; ++d)
                f[d] += static_cast<double>(posterior) * x[d];
        }
        ++frames_;
    }

    std::size_t frames() const { return frames_; }

    std::vector<float> adaptation() const {
        const int size = model_.featureSize;
        std::vector<float> a(first_.size());
        for (int c = 0; c < model_.components; ++c) {
            const double n = occupancy_[c];
            const double w = std::sqrt(static_cast<double>(model_.weights[c]));
            for (int d = 0; d < size; ++d) {
                const auto i = static_cast<std::size_t>(c) * size + d;
                // This is the voice's shift from the background mean, damped by n / (n + 8): a
                // component that saw 8 frames moves half way, one that saw none stays at 0.
                const double offset = (first_[i] - n * model_.means[i]) / (n + VoicePrinter::relevance);
                // Dividing by the deviation and weighting by the root of the component's weight
                // puts the shifts of all components on one scale.
                a[i] = static_cast<float>(w * offset / std::sqrt(model_.variances[i]));
                // A model with an empty centre gives the adaptation uncentred.
                if (i < model_.centre.size())
                    a[i] -= model_.centre[i];
            }
        }
        return a;
    }

private:
    // Held by reference, so the model must outlive these statistics and their copies.
    const VoicePrinterModel& model_;
    std::vector<double> occupancy_;
    std::vector<double> first_;
    std::vector<float> constants_;
    std::vector<float> precisions_;
    std::vector<float> logLikelihood_;
    std::size_t frames_ = 0;
};

/// Which speakers' turns hold each frame, as the frames come in time order.
class TurnCursor {
public:
    // Speakers are numbered in the map's key order, which callers rely on to match an index to an
    // id.
    explicit TurnCursor(const std::map<std::string, std::vector<TimeRange>>& turns) {
        for (const auto& [id, ranges] : turns) {
            auto sorted = ranges;
            std::sort(sorted.begin(), sorted.end(),
                      [](const TimeRange& a, const TimeRange& b) { return a.upper < b.upper; });
            speakers_.push_back(std::move(sorted));
        }
        next_.assign(speakers_.size(), 0);
    }

    std::size_t speakers() const { return speakers_.size(); }

    /// Calls `each` with the index of every speaker speaking at `seconds`; times never go back.
    template <class F> void at(double seconds, F&& each) {
        for (std::size_t s = 0; s < speakers_.size(); ++s) {
            const auto& ranges = speakers_[s];
            auto& k = next_[s];
            // Drops ranges that have ended for good, which is why times must not go back and each
            // reading needs a new cursor.
            while (k < ranges.size() && ranges[k].upper <= seconds)
                ++k;
            // Ranges ordered by their ends may still start later than a following one's start.
            for (std::size_t j = k; j < ranges.size(); ++j) {
                // Ranges are half-open, so a frame on the border of two adjoining turns belongs to
                // the later one. The break reports a speaker once even where its own ranges
                // overlap.
                if (ranges[j].lower <= seconds && seconds < ranges[j].upper) {
                    each(s);
                    break;
                }
                // At most ten ranges, k to k + 9, are tried, so this scan does not grow with the
                // number of turns.
                if (j > k + 8)
                    break;
            }
        }
    }

private:
    std::vector<std::vector<TimeRange>> speakers_;
    std::vector<std::size_t> next_;
};

double frameTime(std::int64_t frame) {
    return (static_cast<double>(frame) * VoicePrinter::hopSamples +
            VoicePrinter::frameSamples / 2.0) /
           VoicePrinter::sampleRate;
}

}  // namespace

// Keeps only a reference, so a model passed in must outlive the printer.
VoicePrinter::VoicePrinter(const VoicePrinterModel& model) : model_(model) {}

std::map<std::string, std::vector<float>>
VoicePrinter::prints(const std::filesystem::path& audio,
                     const std::map<std::string, std::vector<TimeRange>>& turns) const {
    return prints(
        [&](const std::function<void(const std::vector<float>&)>& take) {
            // Opened inside the callback, so each of the two readings starts again from the
            // beginning of the file.
            SpeechAudio sound(audio);
            for (;;) {
                const auto block = sound.read(sampleRate * 20);
                if (block.empty())
                    break;
                take(block);
            }
        },
        turns);
}

std::map<std::string, std::vector<float>>
VoicePrinter::prints(const std::vector<float>& samples,
                     const std::map<std::string, std::vector<TimeRange>>& turns) const {
    return prints(
        [&](const std::function<void(const std::vector<float>&)>& take) {
            constexpr std::size_t block = sampleRate * 20;
            for (std::size_t at = 0; at < samples.size(); at += block)
                take(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                        samples.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                              samples.size(), at + block))));
        },
        turns);
}

std::map<std::string, std::vector<float>>
VoicePrinter::prints(const Sound& sound,
                     const std::map<std::string, std::vector<TimeRange>>& turns) const {
    // A mains hum is found in the first block (20 s) of the first reading and taken out of
    // every block of both, each reading through notches of its own.
    std::optional<diarization::MainsHum> hum;
    bool searched = false;
    auto readInBlocks = [&](CepstrumStream& stream) {
        // A copy per reading: the notches are run on the copy, and hum stays as it was found for
        // the second reading.
        auto notches = hum;
        sound([&](const std::vector<float>& block) {
            // Marked as searched even when no hum is found, so both readings treat the sound
            // alike; the second uses the means and scales of the first.
            if (!std::exchange(searched, true)) {
                hum = diarization::MainsHum::find(block.data(), block.size());
                notches = hum;
            }
            if (!notches)
                return stream.push(block);
            auto clean = block;
            notches->remove(clean);
            stream.push(clean);
        });
        stream.finish();
    };
    // The same key order as in TurnCursor, so index s means one speaker in ids, profiles, norms
    // and statistics.
    std::vector<std::string> ids;
    for (const auto& entry : turns)
        ids.push_back(entry.first);
    std::map<std::string, std::vector<float>> result;
    // Without speakers or a map no print can come out, so the sound is not read at all.
    if (ids.empty() || model_.rows() == 0)
        return result;

    // The first reading finds each voice's loudness and cepstral mean and spread, the second
    // gathers its normalised voiced frames against the background.
    std::vector<EnergyProfile> profiles(ids.size());
    {
        TurnCursor cursor(turns);
        CepstrumStream stream([&](std::int64_t frame, float db, const float* feature) {
            // A frame in the turns of two speakers counts for both.
            cursor.at(frameTime(frame), [&](std::size_t s) { profiles[s].add(db, feature); });
        });
        readInBlocks(stream);
    }
    std::vector<Normalisation> norms;
    for (const auto& profile : profiles)
        norms.push_back(normalisation(profile));
    // One prototype is copied for each speaker, so the per-component constants are computed once.
    std::vector<Statistics> statistics(ids.size(), Statistics(model_));
    {
        TurnCursor cursor(turns);
        std::array<float, featureSize> x{};
        CepstrumStream stream([&](std::int64_t frame, float db, const float* feature) {
            cursor.at(frameTime(frame), [&](std::size_t s) {
                const auto& n = norms[s];
                // The same binning as in the profile, so exactly the frames behind the mean and
                // scale pass here.
                if (energyBin(db) < n.threshold)
                    return;
                for (int d = 0; d < featureSize; ++d)
                    x[d] = (feature[d] - n.mean[d]) * n.scale[d];
                statistics[s].add(x.data());
            });
        });
        readInBlocks(stream);
    }
    for (std::size_t s = 0; s < ids.size(); ++s) {
        // At one frame every 10 ms, 50 voiced frames are about half a second of speech.
        if (statistics[s].frames() < minFrames)
            continue;
        auto print = mapped(statistics[s].adaptation());
        if (!print.empty())
            result[ids[s]] = std::move(print);
    }
    return result;
}

// Treats the whole input as one voice. The threshold depends on every frame, so the frames are
// held in memory and chosen afterwards, instead of reading the sound twice.
std::vector<std::vector<float>> VoicePrinter::features(const std::vector<float>& samples) {
    std::vector<std::pair<float, std::array<float, featureSize>>> frames;
    EnergyProfile profile;
    CepstrumStream stream([&](std::int64_t, float db, const float* feature) {
        std::array<float, featureSize> f{};
        std::copy(feature, feature + featureSize, f.begin());
        frames.emplace_back(db, f);
        profile.add(db, feature);
    });
    // The hum is searched for in the first 20 s only, as in prints, but removed from all of the
    // sound.
    constexpr std::size_t humSamples = sampleRate * 20;
    if (auto hum =
            diarization::MainsHum::find(samples.data(), std::min(samples.size(), humSamples))) {
        auto clean = samples;
        hum->remove(clean);
        stream.push(clean);
    } else {
        stream.push(samples);
    }
    stream.finish();
    const auto n = normalisation(profile);
    std::vector<std::vector<float>> result;
    for (const auto& [db, feature] : frames) {
        if (energyBin(db) < n.threshold)
            continue;
        std::vector<float> x(featureSize);
        for (int d = 0; d < featureSize; ++d)
            x[d] = (feature[d] - n.mean[d]) * n.scale[d];
        result.push_back(std::move(x));
    }
    return result;
}

// Each vector must hold the model's featureSize values, since add does not check. Without any
// vectors the result is just the negated centre.
std::vector<float> VoicePrinter::adaptation(const std::vector<std::vector<float>>& features) const {
    Statistics statistics(model_);
    for (const auto& x : features)
        statistics.add(x.data());
    return statistics.adaptation();
}

std::vector<float> VoicePrinter::mapped(const std::vector<float>& adaptation) const {
    const std::size_t rows = model_.rows();
    // The projection is stored row by row, each row as long as the adaptation; any other size
    // gives an empty print.
    if (rows == 0 || adaptation.size() * rows != model_.projection.size())
        return {};
    // One value more than the map has rows, for the constant, so a print of 63 takes 62 rows.
    std::vector<float> y(rows + 1);
    double length = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = &model_.projection[r * adaptation.size()];
        double s = 0;
        for (std::size_t i = 0; i < adaptation.size(); ++i)
            s += static_cast<double>(row[i]) * adaptation[i];
        y[r] = static_cast<float>(s);
        length += s * s;
    }
    // The negated comparison also catches NaN. Such a vector has no direction to scale.
    if (!(length > 0) || !std::isfinite(length))
        return {};
    // Unit length first, then the constant: every voice then sits at the same distance from the
    // constant's axis, and the cosine of two prints is an affine map of their mapped cosine.
    const double scale = 1 / std::sqrt(length);
    double total = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        y[r] = static_cast<float>(y[r] * scale);
        total += static_cast<double>(y[r]) * y[r];
    }
    // With offset o, a mapped cosine c becomes (c + o * o) / (1 + o * o): for o = 1, 0.5 becomes
    // 0.75. The order of two comparisons stays the same.
    y[rows] = model_.offset;
    total += static_cast<double>(model_.offset) * model_.offset;
    const double unit = 1 / std::sqrt(total);
    for (auto& v : y)
        v = static_cast<float>(v * unit);
    return y;
}

std::vector<float> VoicePrinter::print(const std::vector<float>& samples) const {
    const auto frames = features(samples);
    // The same minimum as in prints, here checked on the frames that features has already chosen.
    if (frames.size() < minFrames || model_.rows() == 0)
        return {};
    return mapped(adaptation(frames));
}

}  // namespace quillmere
