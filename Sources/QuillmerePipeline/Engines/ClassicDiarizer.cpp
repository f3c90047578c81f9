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

    /// Coefficients 1 … 19 of the frame starting at `at`.
    std::vector<float> frame(const std::vector<float>& samples, std::size_t at) {
        std::fill(in_.get(), in_.get() + fftSize, 0.0f);
        for (int i = 0; i < frameSamples && at + static_cast<std::size_t>(i) < samples.size(); ++i)
            in_.get()[i] =
                samples[at + static_cast<std::size_t>(i)] * window_[static_cast<std::size_t>(i)];
        fftwf_execute(plan_.get());
        std::vector<float> power(fftSize / 2 + 1);
        for (int k = 0; k <= fftSize / 2; ++k)
            power[static_cast<std::size_t>(k)] =
                out_.get()[k][0] * out_.get()[k][0] + out_.get()[k][1] * out_.get()[k][1];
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
    std::vector<float> embedding;
    int group = -1;
};

/// Average-linkage clustering on cosine similarity; returns a group index per item.
std::vector<int> cluster(const std::vector<std::vector<float>>& items, float threshold) {
    const std::size_t n = items.size();
    std::vector<std::vector<float>> similarity(n, std::vector<float>(n, 0.0f));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            similarity[i][j] = similarity[j][i] = VoicePrint::cosine(items[i], items[j]);
    std::vector<std::size_t> size(n, 1);
    std::vector<bool> alive(n, true);
    std::vector<std::size_t> owner(n);
    for (std::size_t i = 0; i < n; ++i)
        owner[i] = i;
    while (true) {
        float best = -2;
        std::size_t a = 0, b = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (alive[i])
                for (std::size_t j = i + 1; j < n; ++j)
                    if (alive[j] && similarity[i][j] > best) {
                        best = similarity[i][j];
                        a = i;
                        b = j;
                    }
        if (best < threshold)
            break;
        for (std::size_t k = 0; k < n; ++k)
            if (alive[k] && k != a && k != b)
                similarity[a][k] = similarity[k][a] =
                    (static_cast<float>(size[a]) * similarity[a][k] +
                     static_cast<float>(size[b]) * similarity[b][k]) /
                    static_cast<float>(size[a] + size[b]);
        size[a] += size[b];
        alive[b] = false;
        for (auto& o : owner)
            if (o == b)
                o = a;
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
                              -1});
        }
    }
    const int total = static_cast<int>(pieces.size()) + 1;

    // Coefficients of every frame inside a piece, and their spread over the whole recording.
    Cepstra cepstra;
    std::vector<double> sum(coefficients, 0.0), squares(coefficients, 0.0);
    std::size_t frames = 0;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        auto& piece = pieces[p];
        const auto first = static_cast<std::size_t>(piece.range.lower * SpeechAudio::sampleRate);
        const auto last = static_cast<std::size_t>(piece.range.upper * SpeechAudio::sampleRate);
        for (std::size_t at = first;
             at + frameSamples <= std::min(last + frameSamples / 2, samples.size());
             at += hopSamples) {
            auto c = cepstra.frame(samples, at);
            for (int k = 0; k < coefficients; ++k) {
                sum[static_cast<std::size_t>(k)] += c[static_cast<std::size_t>(k)];
                squares[static_cast<std::size_t>(k)] +=
                    static_cast<double>(c[static_cast<std::size_t>(k)]) *
                    c[static_cast<std::size_t>(k)];
            }
            ++frames;
            piece.frames.push_back(std::move(c));
        }
        if (progress)
            progress(static_cast<int>(p) + 1, total);
    }
    Result result;
    result.speakerEmbeddings.emplace();
    if (frames == 0)
        return result;
    std::vector<float> mean(coefficients), spread(coefficients);
    for (int k = 0; k < coefficients; ++k) {
        const double m = sum[static_cast<std::size_t>(k)] / static_cast<double>(frames);
        const double v = squares[static_cast<std::size_t>(k)] / static_cast<double>(frames) - m * m;
        mean[static_cast<std::size_t>(k)] = static_cast<float>(m);
        spread[static_cast<std::size_t>(k)] = static_cast<float>(std::sqrt(std::max(v, 1e-12)));
    }

    // A piece's description: mean and spread of its normalised coefficients.
    std::vector<std::size_t> described;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        auto& piece = pieces[p];
        if (piece.frames.empty())
            continue;
        std::vector<float> m(coefficients, 0.0f), s(coefficients, 0.0f);
        for (const auto& c : piece.frames)
            for (int k = 0; k < coefficients; ++k) {
                const auto i = static_cast<std::size_t>(k);
                const float z = (c[i] - mean[i]) / spread[i];
                m[i] += z;
                s[i] += z * z;
            }
        const auto n = static_cast<float>(piece.frames.size());
        piece.embedding.resize(2 * coefficients);
        for (int k = 0; k < coefficients; ++k) {
            const auto i = static_cast<std::size_t>(k);
            m[i] /= n;
            piece.embedding[i] = m[i];
            piece.embedding[i + coefficients] =
                std::sqrt(std::max(s[i] / n - m[i] * m[i], 0.0f)) - 1.0f;
        }
        piece.frames.clear();
        described.push_back(p);
    }

    // Group an even selection, then let every other piece join the group it is most like.
    std::vector<std::size_t> chosen;
    const std::size_t stride = (described.size() + clusteredPieces - 1) / clusteredPieces;
    for (std::size_t i = 0; i < described.size(); i += std::max<std::size_t>(stride, 1))
        chosen.push_back(described[i]);
    std::vector<std::vector<float>> items;
    for (auto p : chosen)
        items.push_back(pieces[p].embedding);
    const auto groups = cluster(items, options_.mergeSimilarity);
    std::map<int, std::vector<std::vector<float>>> members;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        pieces[chosen[i]].group = groups[i];
        members[groups[i]].push_back(items[i]);
    }
    std::map<int, std::vector<float>> centres;
    for (const auto& [group, prints] : members)
        centres[group] = *VoicePrint::mean(prints);
    for (auto p : described) {
        if (pieces[p].group >= 0)
            continue;
        float best = -2;
        for (const auto& [group, centre] : centres)
            if (const float s = VoicePrint::cosine(pieces[p].embedding, centre); s > best) {
                best = s;
                pieces[p].group = group;
            }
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
