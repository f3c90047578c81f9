#include "QuillmerePipeline/Engines/ClassicDiarizer.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>

#include <fftw3.h>

#include "QuillmereCore/VoicePrint.hpp"
#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "QuillmerePipeline/Engines/VoiceActivityDetector.hpp"

namespace quillmere {

namespace {

constexpr int frameSamples = 400;  // 25 ms
constexpr int hopSamples = 160;    // 10 ms
constexpr int fftSize = 512;
constexpr int bands = 26;
constexpr int cepstra = ClassicDiarizer::coefficients + 1;
/// Above this many pieces, clustering runs on an even selection and the rest join the nearest
/// group, which keeps hours of speech within seconds and bounded memory.
constexpr std::size_t clusteredPieces = 600;
/// Fewer frames than this give no usable covariance of 19 coefficients.
constexpr double minimumFrames = 40;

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
    Cepstra() : in_(fftwf_alloc_real(fftSize)), out_(fftwf_alloc_complex(fftSize / 2 + 1)) {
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
        const double low = mel(60), high = mel(7600);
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
    }

    /// Coefficients 1 … 19 of the frame starting at `at`, and the logarithm of its power.
    std::vector<float> frame(const std::vector<float>& samples, std::size_t at, float& loudness) {
        std::fill(in_.get(), in_.get() + fftSize, 0.0f);
        for (int i = 0; i < frameSamples && at + static_cast<std::size_t>(i) < samples.size(); ++i)
            in_.get()[i] =
                samples[at + static_cast<std::size_t>(i)] * window_[static_cast<std::size_t>(i)];
        fftwf_execute(plan_.get());
        std::vector<float> power(fftSize / 2 + 1);
        for (int k = 0; k <= fftSize / 2; ++k)
            power[static_cast<std::size_t>(k)] =
                out_.get()[k][0] * out_.get()[k][0] + out_.get()[k][1] * out_.get()[k][1];
        float total = 0;
        for (const float p : power)
            total += p;
        loudness = std::log(total + 1e-10f);
        std::vector<float> logs(bands);
        for (int b = 0; b < bands; ++b) {
            float e = 0;
            for (int k = 0; k <= fftSize / 2; ++k)
                e += filters_[static_cast<std::size_t>(b)][static_cast<std::size_t>(k)] *
                     power[static_cast<std::size_t>(k)];
            logs[static_cast<std::size_t>(b)] = std::log(e + 1e-10f);
        }
        std::vector<float> c(ClassicDiarizer::coefficients);
        for (int n = 1; n < cepstra; ++n) {
            float sum = 0;
            for (int b = 0; b < bands; ++b)
                sum += dct_[static_cast<std::size_t>(n)][static_cast<std::size_t>(b)] *
                       logs[static_cast<std::size_t>(b)];
            c[static_cast<std::size_t>(n - 1)] = sum;
        }
        return c;
    }

private:
    std::unique_ptr<float, RealFree> in_;
    std::unique_ptr<fftwf_complex, ComplexFree> out_;
    std::unique_ptr<fftwf_plan_s, PlanFree> plan_;
    std::vector<float> window_;
    std::vector<std::vector<float>> filters_;
    std::vector<std::vector<float>> dct_;
};

struct Piece {
    std::size_t stretch = 0;
    TimeRange range;
    std::vector<std::vector<float>> frames;
    std::vector<float> loudness;  // log power of each frame
    std::vector<float> embedding;
    int group = -1;
};

constexpr std::size_t dimension = ClassicDiarizer::coefficients;

/// Count, sum and sum of outer products of coefficient frames: all a full-covariance Gaussian
/// of them needs, and what two groups need to be judged as one.
struct Moments {
    double count = 0;
    std::vector<double> sum = std::vector<double>(dimension, 0.0);
    std::vector<double> products = std::vector<double>(dimension * dimension, 0.0);

    void add(const std::vector<float>& x) {
        count += 1;
        for (std::size_t i = 0; i < dimension; ++i) {
            sum[i] += x[i];
            for (std::size_t j = i; j < dimension; ++j)
                products[i * dimension + j] += static_cast<double>(x[i]) * x[j];
        }
    }
    void add(const Moments& other) {
        count += other.count;
        for (std::size_t i = 0; i < sum.size(); ++i)
            sum[i] += other.sum[i];
        for (std::size_t i = 0; i < products.size(); ++i)
            products[i] += other.products[i];
    }
};

/// A full-covariance Gaussian: its mean, the Cholesky factor of its covariance and the
/// logarithm of the covariance's determinant.
struct Gaussian {
    std::vector<double> mean;
    std::vector<double> factor;   // lower triangle, row by row
    std::vector<double> inverse;  // of the covariance
    double logDeterminant = 0;

    /// Covariances are estimated from a few hundred frames at most per piece; the small ridge
    /// keeps them invertible without moving any real spread (coefficients are in units of the
    /// recording's own spread). Without `inverted` only the determinant is made: all that
    /// merging needs.
    explicit Gaussian(const Moments& m, bool inverted = true)
        : mean(dimension), factor(dimension * dimension, 0.0) {
        constexpr double ridge = 1e-3;
        const double n = std::max(m.count, 1.0);
        for (std::size_t i = 0; i < dimension; ++i)
            mean[i] = m.sum[i] / n;
        std::vector<double> covariance(dimension * dimension);
        for (std::size_t i = 0; i < dimension; ++i)
            for (std::size_t j = i; j < dimension; ++j)
                covariance[i * dimension + j] = covariance[j * dimension + i] =
                    m.products[i * dimension + j] / n - mean[i] * mean[j] + (i == j ? ridge : 0.0);
        for (std::size_t j = 0; j < dimension; ++j) {
            double d = covariance[j * dimension + j];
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
        if (!inverted)
            return;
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
                const double second = m.products[lo * dimension + hi] / n - mean[i] * m.sum[j] / n -
                                      mean[j] * m.sum[i] / n + mean[i] * mean[j];
                quadratic += inverse[i * dimension + j] * second;
            }
        return -0.5 * (logDeterminant + quadratic);
    }
};

/// How much better two groups are described by one Gaussian than by one each, in the Bayesian
/// information criterion: below zero, they are one voice.
double mergeCost(const Moments& a, double logDetA, const Moments& b, double logDetB,
                 double penaltyWeight) {
    Moments both = a;
    both.add(b);
    const Gaussian joint(both, false);
    constexpr double parameters = dimension + dimension * (dimension + 1) / 2.0;
    return 0.5 * (both.count * joint.logDeterminant - a.count * logDetA - b.count * logDetB) -
           penaltyWeight * 0.5 * parameters * std::log(both.count);
}

/// Agglomerative clustering by the information criterion: the pair whose merge costs least is
/// merged while the cost is negative. Returns a group index per item.
std::vector<int> cluster(const std::vector<Moments>& items, double penaltyWeight) {
    const std::size_t n = items.size();
    std::vector<Moments> moments = items;
    std::vector<double> logDet(n);
    for (std::size_t i = 0; i < n; ++i)
        logDet[i] = Gaussian(moments[i], false).logDeterminant;
    std::vector<std::vector<double>> cost(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            cost[i][j] = cost[j][i] =
                mergeCost(moments[i], logDet[i], moments[j], logDet[j], penaltyWeight);
    std::vector<bool> alive(n, true);
    std::vector<std::size_t> owner(n);
    for (std::size_t i = 0; i < n; ++i)
        owner[i] = i;
    while (true) {
        double best = 0;
        std::size_t a = 0, b = 0;
        bool found = false;
        for (std::size_t i = 0; i < n; ++i)
            if (alive[i])
                for (std::size_t j = i + 1; j < n; ++j)
                    if (alive[j] && cost[i][j] < best) {
                        best = cost[i][j];
                        a = i;
                        b = j;
                        found = true;
                    }
        if (!found)
            break;
        moments[a].add(moments[b]);
        logDet[a] = Gaussian(moments[a], false).logDeterminant;
        alive[b] = false;
        for (auto& o : owner)
            if (o == b)
                o = a;
        for (std::size_t k = 0; k < n; ++k)
            if (alive[k] && k != a)
                cost[a][k] = cost[k][a] =
                    mergeCost(moments[a], logDet[a], moments[k], logDet[k], penaltyWeight);
    }
    std::vector<int> groups(n);
    for (std::size_t i = 0; i < n; ++i)
        groups[i] = static_cast<int>(owner[i]);
    return groups;
}

}  // namespace

void ClassicDiarizer::prepare(const std::filesystem::path&) {
    Cepstra check;
    VoiceActivityDetector().frames(std::vector<float>(VoiceActivityDetector::frameSamples, 0.0f));
}

DiarizationEngine::Result ClassicDiarizer::process(const std::filesystem::path& audio,
                                                   const Progress& progress) {
    SpeechAudio sound(audio);
    return process(sound.readAll(), progress);
}

DiarizationEngine::Result ClassicDiarizer::process(const std::vector<float>& samples,
                                                   const Progress& progress) const {
    VoiceActivityDetector::Options vad;
    vad.bridgeSeconds = 0.25;
    const auto stretches = VoiceActivityDetector(vad).detect(samples);

    std::vector<Piece> pieces;
    for (std::size_t s = 0; s < stretches.size(); ++s) {
        const auto& r = stretches[s];
        const auto count = std::max<std::size_t>(
            1, static_cast<std::size_t>(std::lround(r.length() / options_.pieceSeconds)));
        for (std::size_t i = 0; i < count; ++i) {
            const double step = r.length() / static_cast<double>(count);
            pieces.push_back({s,
                              {r.lower + step * static_cast<double>(i),
                               r.lower + step * static_cast<double>(i + 1)},
                              {},
                              {},
                              {},
                              -1});
        }
    }
    const int total = static_cast<int>(pieces.size()) + 1;

    // Coefficients of every frame inside a piece, with its loudness.
    Cepstra cepstra;
    std::vector<float> loudness;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        auto& piece = pieces[p];
        const auto first = static_cast<std::size_t>(piece.range.lower * SpeechAudio::sampleRate);
        const auto last = static_cast<std::size_t>(piece.range.upper * SpeechAudio::sampleRate);
        for (std::size_t at = first;
             at + frameSamples <= std::min(last + frameSamples / 2, samples.size());
             at += hopSamples) {
            float level = 0;
            piece.frames.push_back(cepstra.frame(samples, at, level));
            piece.loudness.push_back(level);
            loudness.push_back(level);
        }
        if (progress)
            progress(static_cast<int>(p) + 1, total);
    }
    Result result;
    result.speakerEmbeddings.emplace();
    if (loudness.empty())
        return result;

    // The pauses between words inside a stretch of speech carry the room, not the voice: frames
    // far below the recording's loud speech are left out of everything that follows.
    auto sorted = loudness;
    const auto loud = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * 9 / 10);
    std::nth_element(sorted.begin(), loud, sorted.end());
    const float quietest = *loud - static_cast<float>(options_.quietDecibels * std::log(10.0) / 10);
    std::vector<double> sum(coefficients, 0.0), squares(coefficients, 0.0);
    std::size_t frames = 0;
    for (auto& piece : pieces) {
        std::vector<std::vector<float>> kept;
        for (std::size_t f = 0; f < piece.frames.size(); ++f)
            if (piece.loudness[f] >= quietest)
                kept.push_back(std::move(piece.frames[f]));
        piece.frames = std::move(kept);
        piece.loudness.clear();
        for (const auto& c : piece.frames) {
            for (std::size_t k = 0; k < dimension; ++k) {
                sum[k] += c[k];
                squares[k] += static_cast<double>(c[k]) * c[k];
            }
            ++frames;
        }
    }
    if (frames == 0)
        return result;
    std::vector<float> mean(coefficients), spread(coefficients);
    for (std::size_t k = 0; k < dimension; ++k) {
        const double m = sum[k] / static_cast<double>(frames);
        const double v = squares[k] / static_cast<double>(frames) - m * m;
        mean[k] = static_cast<float>(m);
        spread[k] = static_cast<float>(std::sqrt(std::max(v, 1e-12)));
    }

    // A piece's voice print: mean and spread of its coefficients normalised over the recording,
    // so that the room and the microphone fall away; its moments feed the clustering.
    std::vector<std::size_t> described;
    std::vector<Moments> moments(pieces.size());
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        auto& piece = pieces[p];
        if (piece.frames.empty())
            continue;
        std::vector<float> m(coefficients, 0.0f), s(coefficients, 0.0f), z(coefficients);
        for (const auto& c : piece.frames) {
            for (std::size_t i = 0; i < dimension; ++i) {
                z[i] = (c[i] - mean[i]) / spread[i];
                m[i] += z[i];
                s[i] += z[i] * z[i];
            }
            moments[p].add(z);
        }
        const auto n = static_cast<float>(piece.frames.size());
        piece.embedding.resize(2 * coefficients);
        for (std::size_t i = 0; i < dimension; ++i) {
            m[i] /= n;
            piece.embedding[i] = m[i];
            piece.embedding[i + dimension] =
                std::sqrt(std::max(s[i] / n - m[i] * m[i], 0.0f)) - 1.0f;
        }
        piece.frames.clear();
        described.push_back(p);
    }

    // Pieces with enough frames to estimate a covariance are grouped (an even selection of them
    // when there are many); the rest are placed afterwards.
    std::vector<std::size_t> eligible;
    for (auto p : described)
        if (moments[p].count >= minimumFrames)
            eligible.push_back(p);
    if (eligible.empty())
        eligible = described;
    std::vector<std::size_t> chosen;
    const std::size_t stride = (eligible.size() + clusteredPieces - 1) / clusteredPieces;
    for (std::size_t i = 0; i < eligible.size(); i += std::max<std::size_t>(stride, 1))
        chosen.push_back(eligible[i]);
    std::vector<Moments> items;
    for (auto p : chosen)
        items.push_back(moments[p]);
    const auto groups = cluster(items, options_.penaltyWeight);
    for (std::size_t i = 0; i < chosen.size(); ++i)
        pieces[chosen[i]].group = groups[i];

    auto groupMoments = [&] {
        std::map<int, Moments> byGroup;
        for (auto p : described)
            if (pieces[p].group >= 0)
                byGroup[pieces[p].group].add(moments[p]);
        return byGroup;
    };

    // A group with too little speech to be a voice of its own is a stray part of another: it
    // joins the group it costs least to merge with, the smallest first.
    const double shortestFrames = options_.shortestSpeakerSeconds * 100;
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
        const double own = Gaussian(byGroup[smallest], false).logDeterminant;
        int into = -1;
        double cheapest = 0;
        for (const auto& [group, m] : byGroup) {
            if (group == smallest)
                continue;
            const double c = mergeCost(byGroup[smallest], own, m, Gaussian(m, false).logDeterminant,
                                       options_.penaltyWeight);
            if (into < 0 || c < cheapest) {
                cheapest = c;
                into = group;
            }
        }
        for (auto p : described)
            if (pieces[p].group == smallest)
                pieces[p].group = into;
    }

    // Every piece, clustered or not, finally goes to the voice that explains its frames best;
    // a few rounds settle pieces that the greedy merging left with the wrong group.
    for (int round = 0; round < 5; ++round) {
        std::map<int, Gaussian> models;
        for (const auto& [group, m] : groupMoments())
            models.emplace(group, Gaussian(m));
        bool moved = false;
        for (auto p : described) {
            int best = -1;
            double most = 0;
            for (const auto& [group, model] : models)
                if (const double l = model.meanLogLikelihood(moments[p]); best < 0 || l > most) {
                    most = l;
                    best = group;
                }
            moved = moved || best != pieces[p].group;
            pieces[p].group = best;
        }
        if (!moved)
            break;
    }

    // Speakers named in order of first appearance; neighbouring pieces of one speaker within a
    // stretch make one segment.
    std::map<int, std::string> names;
    std::map<std::string, std::vector<std::vector<float>>> prints;
    for (auto p : described) {
        const auto& piece = pieces[p];
        if (!names.contains(piece.group))
            names[piece.group] = "S" + std::to_string(names.size() + 1);
        const auto& name = names[piece.group];
        prints[name].push_back(piece.embedding);
        auto& segments = result.segments;
        if (!segments.empty() && segments.back().speaker == name &&
            std::fabs(segments.back().end - static_cast<float>(piece.range.lower)) < 1e-3f) {
            segments.back().end = static_cast<float>(piece.range.upper);
            continue;
        }
        segments.push_back({name, piece.embedding, static_cast<float>(piece.range.lower),
                            static_cast<float>(piece.range.upper)});
    }
    for (const auto& [name, list] : prints)
        (*result.speakerEmbeddings)[name] = *VoicePrint::mean(list);
    if (progress)
        progress(total, total);
    return result;
}

}  // namespace quillmere
