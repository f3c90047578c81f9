// Trains the voice printer's model on the shared voices (LibriSpeech samples, CC BY 4.0) and
// writes it as Sources/QuillmerePipeline/Speakers/Models/voice-printer.txt (ModelFile's text
// form, which the build compiles in):
//
//     build/default/tools/VoicePrintTraining [output.txt]
//
// The background is a Gaussian mixture over the normalised cepstra of the training speakers'
// voiced frames. Each training voice (each half of a recording, heard clean, at 8 kHz, under
// pink noise at 20 and 10 dB and through the product's AAC) gives its adaptation of the
// background; the leading principal directions of those keep most of their spread, and in them
// the directions that part speakers most, measured against one speaker's own variation across
// halves and channels, make the map. One speaker's own variation then has unit variance in
// every direction of the print, so that a cosine means the same for every voice. The speakers
// held back (every fifth single-recording speaker, and all the speakers of many recordings) are
// never seen here; the figures printed at the end are for both groups.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include <unistd.h>

#include "Evaluation.hpp"
#include "LinearAlgebra.hpp"
#include "QuillmerePipeline/Speakers/ModelFile.hpp"
#include "QuillmerePipeline/Speakers/VoicePrinter.hpp"
#include "VoiceSet.hpp"

using namespace quillmere;
using namespace quillmere::voices;

namespace {

constexpr int components = 64;
std::size_t principal = 200;
constexpr std::size_t rows = VoicePrinter::printLength - 1;
constexpr std::array conditions{Condition::clean, Condition::narrow, Condition::pink20,
                                Condition::pink10, Condition::aac};

struct Voice {
    std::string speaker;
    bool held = false;
    Condition condition = Condition::clean;
    int part = 0;
    std::vector<std::vector<float>> features;
    std::vector<float> adaptation;
    std::vector<float> print;
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

VoicePrinterModel background(const std::vector<Voice>& voices, std::uint32_t seed) {
    const int size = VoicePrinter::featureSize;
    std::vector<const float*> frames;
    for (const auto& v : voices)
        if (!v.held)
            for (std::size_t i = 0; i < v.features.size(); i += 3)
                frames.push_back(v.features[i].data());
    std::mt19937 random(seed);
    std::shuffle(frames.begin(), frames.end(), random);
    if (frames.size() > 200000)
        frames.resize(200000);
    std::printf("background: %zu frames\n", frames.size());

    VoicePrinterModel m;
    m.components = components;
    m.featureSize = size;
    m.weights.assign(components, 1.0f / components);
    m.means.resize(static_cast<std::size_t>(components) * size);
    m.variances.assign(m.means.size(), 1.0f);
    for (int c = 0; c < components; ++c)
        std::copy(frames[static_cast<std::size_t>(c) * 97 % frames.size()],
                  frames[static_cast<std::size_t>(c) * 97 % frames.size()] + size,
                  m.means.begin() + static_cast<std::ptrdiff_t>(c) * size);
    std::vector<double> n(components), f(m.means.size()), s(m.means.size());
    std::vector<double> ll(components);
    for (int iteration = 0; iteration < 25; ++iteration) {
        std::fill(n.begin(), n.end(), 0.0);
        std::fill(f.begin(), f.end(), 0.0);
        std::fill(s.begin(), s.end(), 0.0);
        double total = 0;
        std::vector<double> constant(components);
        for (int c = 0; c < components; ++c) {
            double k = std::log(m.weights[c]);
            for (int d = 0; d < size; ++d)
                k -= 0.5 * std::log(2 * M_PI * m.variances[static_cast<std::size_t>(c) * size + d]);
            constant[c] = k;
        }
        for (const float* x : frames) {
            double best = -1e300;
            for (int c = 0; c < components; ++c) {
                double q = 0;
                for (int d = 0; d < size; ++d) {
                    const auto i = static_cast<std::size_t>(c) * size + d;
                    const double e = x[d] - m.means[i];
                    q += e * e / m.variances[i];
                }
                ll[c] = constant[c] - 0.5 * q;
                best = std::max(best, ll[c]);
            }
            double sum = 0;
            for (int c = 0; c < components; ++c)
                sum += ll[c] = std::exp(ll[c] - best);
            total += best + std::log(sum);
            for (int c = 0; c < components; ++c) {
                const double p = ll[c] / sum;
                if (p < 1e-6)
                    continue;
                n[c] += p;
                for (int d = 0; d < size; ++d) {
                    const auto i = static_cast<std::size_t>(c) * size + d;
                    f[i] += p * x[d];
                    s[i] += p * x[d] * x[d];
                }
            }
        }
        for (int c = 0; c < components; ++c) {
            const double nc = std::max(n[c], 1e-3);
            m.weights[c] = static_cast<float>(std::max(n[c] / frames.size(), 1e-5));
            for (int d = 0; d < size; ++d) {
                const auto i = static_cast<std::size_t>(c) * size + d;
                const double mean = f[i] / nc;
                m.means[i] = static_cast<float>(mean);
                m.variances[i] = static_cast<float>(std::max(s[i] / nc - mean * mean, 0.01));
            }
            if (n[c] < 20) {
                // A component that lost its frames starts again on a random frame.
                const float* x = frames[random() % frames.size()];
                std::copy(x, x + size, m.means.begin() + static_cast<std::ptrdiff_t>(c) * size);
                for (int d = 0; d < size; ++d)
                    m.variances[static_cast<std::size_t>(c) * size + d] = 1;
            }
        }
        double w = 0;
        for (float x : m.weights)
            w += x;
        for (float& x : m.weights)
            x = static_cast<float>(x / w);
        std::printf("  iteration %d: %.4f per frame\n", iteration, total / frames.size());
    }
    return m;
}

struct Scores {
    std::vector<float> same, different;
};

/// Same-speaker pairs: the halves of one recording across conditions (other words, other
/// channel); different: the clean halves of different speakers.
Scores scores(const std::vector<Voice>& voices, bool held, bool manyOnly) {
    Scores s;
    std::vector<const Voice*> chosen;
    for (const auto& v : voices)
        if (v.held == held && !v.print.empty())
            chosen.push_back(&v);
    for (std::size_t i = 0; i < chosen.size(); ++i)
        for (std::size_t j = i + 1; j < chosen.size(); ++j) {
            const Voice &a = *chosen[i], &b = *chosen[j];
            float dot = 0;
            for (std::size_t k = 0; k < a.print.size(); ++k)
                dot += a.print[k] * b.print[k];
            if (a.speaker == b.speaker) {
                if (a.part != b.part &&
                    (a.condition == Condition::clean || b.condition == Condition::clean))
                    s.same.push_back(dot);
            } else if (a.condition == Condition::clean && b.condition == Condition::clean &&
                       a.part == 0 && b.part == 0) {
                if (!manyOnly)
                    s.different.push_back(dot);
            }
        }
    return s;
}

float quantile(std::vector<float> v, double q) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::clamp(q, 0.0, 1.0) * (v.size() - 1))];
}

void report(const char* group, const Scores& s, float threshold) {
    auto above = [&](const std::vector<float>& v) {
        return v.empty() ? 0.0 : 100.0 * std::count_if(v.begin(), v.end(), [&](float x) {
                                     return x >= threshold;
                                 }) / v.size();
    };
    std::printf("%-28s same %5zu pairs: 5%% %.3f median %.3f, %5.1f%% at or above %.2f | "
                "different %6zu: median %.3f 99%% %.3f max %.3f, %5.2f%% at or above\n",
                group, s.same.size(), quantile(s.same, 0.05), quantile(s.same, 0.5), above(s.same),
                threshold, s.different.size(), quantile(s.different, 0.5),
                quantile(s.different, 0.99), quantile(s.different, 1.0), above(s.different));
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* v = std::getenv("VOICEPRINT_PRINCIPAL"))
        principal = std::stoul(v);
    const auto root = folder();
    if (!root) {
        std::printf("The shared voices are not there (set QUILLMERE_VOICES): nothing trained.\n");
        return 0;
    }
    const std::filesystem::path output =
        argc > 1 ? std::filesystem::path(argv[1])
                 : std::filesystem::path(QUILLMERE_SOURCE_DIR) /
                       "Sources/QuillmerePipeline/Speakers/Models/voice-printer.txt";
    const auto scratch = std::filesystem::temp_directory_path() /
                         ("quillmere-voiceprint-training-" + std::to_string(::getpid()));
    const auto started = std::chrono::steady_clock::now();

    std::vector<Voice> voices;
    std::uint32_t seed = 1;
    for (const auto& recording : manifest(*root)) {
        const bool held = heldOut(recording);
        // Of the speakers with many recordings, two recordings each are enough for the figures.
        if (recording.many && !(recording.file.stem().string().ends_with("0000") ||
                                recording.file.stem().string().ends_with("0001")))
            continue;
        const auto sound = load(recording.file);
        for (Condition condition : conditions) {
            const auto heardSound = heard(sound, condition, seed++, scratch);
            const std::size_t half = heardSound.size() / 2;
            for (int part = 0; part < 2; ++part) {
                if (recording.many && part == 1)
                    continue;
                Voice v;
                v.speaker = recording.speaker;
                v.held = held;
                v.condition = condition;
                v.part = recording.many ? (recording.file.stem().string().ends_with("0000") ? 0 : 1)
                                        : part;
                const std::vector<float> piece =
                    recording.many
                        ? heardSound
                        : std::vector<float>(
                              heardSound.begin() + static_cast<std::ptrdiff_t>(part * half),
                              heardSound.begin() + static_cast<std::ptrdiff_t>((part + 1) * half));
                v.features = VoicePrinter::features(piece);
                if (v.features.size() >= VoicePrinter::minFrames)
                    voices.push_back(std::move(v));
            }
        }
    }
    std::printf("%zu voices measured in %.0f s\n", voices.size(), seconds(started));

    VoicePrinterModel model = background(voices, 63);
    std::printf("background trained at %.0f s\n", seconds(started));
    const std::size_t size = static_cast<std::size_t>(components) * VoicePrinter::featureSize;
    {
        const VoicePrinter printer(model);
        for (auto& v : voices) {
            v.adaptation = printer.adaptation(v.features);
            v.features = {};
        }
    }
    std::vector<const Voice*> training;
    for (const auto& v : voices)
        if (!v.held)
            training.push_back(&v);
    std::vector<double> centre(size, 0.0);
    for (const Voice* v : training)
        for (std::size_t i = 0; i < size; ++i)
            centre[i] += v->adaptation[i];
    for (auto& c : centre)
        c /= static_cast<double>(training.size());

    Matrix covariance(size * size, 0.0);
    {
        std::vector<double> x(size);
        for (const Voice* v : training) {
            for (std::size_t i = 0; i < size; ++i)
                x[i] = v->adaptation[i] - centre[i];
            for (std::size_t i = 0; i < size; ++i) {
                double* row = &covariance[i * size];
                const double xi = x[i];
                for (std::size_t j = 0; j <= i; ++j)
                    row[j] += xi * x[j];
            }
        }
        for (std::size_t i = 0; i < size; ++i)
            for (std::size_t j = 0; j <= i; ++j)
                covariance[j * size + i] = covariance[i * size + j] /=
                    static_cast<double>(training.size());
    }
    const Matrix basis = leadingEigenvectors(covariance, size, principal, 7);
    covariance = {};
    std::printf("principal directions at %.0f s\n", seconds(started));

    auto reduce = [&](const std::vector<float>& a) {
        std::vector<double> z(principal, 0.0);
        for (std::size_t r = 0; r < principal; ++r) {
            double s = 0;
            for (std::size_t i = 0; i < size; ++i)
                s += basis[r * size + i] * (a[i] - centre[i]);
            z[r] = s;
        }
        return z;
    };
    std::map<std::string, std::vector<std::vector<double>>> bySpeaker;
    for (const Voice* v : training)
        bySpeaker[v->speaker].push_back(reduce(v->adaptation));
    const std::size_t p = principal;
    Matrix within(p * p, 0.0), between(p * p, 0.0);
    std::size_t count = 0;
    for (const auto& [speaker, list] : bySpeaker) {
        std::vector<double> mean(p, 0.0);
        for (const auto& z : list)
            for (std::size_t i = 0; i < p; ++i)
                mean[i] += z[i] / static_cast<double>(list.size());
        for (const auto& z : list)
            for (std::size_t i = 0; i < p; ++i)
                for (std::size_t j = 0; j < p; ++j)
                    within[i * p + j] += (z[i] - mean[i]) * (z[j] - mean[j]);
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j)
                between[i * p + j] += mean[i] * mean[j];
        count += list.size();
    }
    double trace = 0;
    for (std::size_t i = 0; i < p; ++i)
        trace += within[i * p + i];
    for (auto& w : within)
        w /= static_cast<double>(count);
    for (std::size_t i = 0; i < p; ++i)
        within[i * p + i] += 1e-3 * trace / count / p;
    for (auto& b : between)
        b /= static_cast<double>(bySpeaker.size());

    std::vector<double> values;
    Matrix vectors;
    symmetricEigen(within, p, values, vectors);
    Matrix whitening(p * p);  // rows: eigenvectors over their root eigenvalue
    for (std::size_t r = 0; r < p; ++r)
        for (std::size_t k = 0; k < p; ++k)
            whitening[r * p + k] = vectors[r * p + k] / std::sqrt(std::max(values[r], 1e-12));
    Matrix whiteBetween(p * p, 0.0), tmp(p * p, 0.0);
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < p; ++k)
                s += whitening[i * p + k] * between[k * p + j];
            tmp[i * p + j] = s;
        }
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < p; ++k)
                s += tmp[i * p + k] * whitening[j * p + k];
            whiteBetween[i * p + j] = s;
        }
    std::vector<double> ratios;
    Matrix directions;
    symmetricEigen(whiteBetween, p, ratios, directions);
    std::printf("between/within: first %.2f, %zu-th %.2f\n", ratios[0], rows, ratios[rows - 1]);

    // projection = directions[:rows] · whitening · basis
    Matrix reduced(rows * p, 0.0);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < p; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < p; ++k)
                s += directions[r * p + k] * whitening[k * p + j];
            reduced[r * p + j] = s;
        }
    model.projection.assign(rows * size, 0.0f);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t i = 0; i < size; ++i) {
            double s = 0;
            for (std::size_t j = 0; j < p; ++j)
                s += reduced[r * p + j] * basis[j * size + i];
            model.projection[r * size + i] = static_cast<float>(s);
        }
    model.centre.assign(centre.begin(), centre.end());

    // The cosine of unrelated voices: where the mapped cosine sits for training speakers.
    model.offset = 0;
    {
        const VoicePrinter printer(model);
        for (auto& v : voices) {
            std::vector<float> a = v.adaptation;
            // adaptation() took no centre off when it was measured.
            for (std::size_t i = 0; i < size; ++i)
                a[i] -= model.centre[i];
            v.print = printer.mapped(a);
            v.print.pop_back();
            float length = 0;
            for (float x : v.print)
                length += x * x;
            for (float& x : v.print)
                x /= std::sqrt(length);
        }
    }
    const auto trained = scores(voices, false, false);
    const auto held = scores(voices, true, false);
    report("mapped, training speakers", trained, 0.7f);
    report("mapped, held-out speakers", held, 0.7f);
    // The mapped cosine that becomes the rules' 0.7: halfway between the 99.9th percentile of
    // unrelated training voices and the 5th of one training speaker's own pairs. The constant
    // element then maps cosine c to (c + k²) / (1 + k²), which is 0.7 there.
    const float unrelated = quantile(trained.different, 0.999);
    const float sameLow = quantile(trained.same, 0.05);
    float t = std::getenv("VOICEPRINT_RAW_THRESHOLD")
                  ? std::stof(std::getenv("VOICEPRINT_RAW_THRESHOLD"))
                  : (unrelated + sameLow) / 2;
    t = std::min(t, 0.69f);
    model.offset = static_cast<float>(std::sqrt((0.7 - t) / 0.3));
    std::printf("raw threshold %.3f (unrelated 99.9%% %.3f, same 5%% %.3f): offset %.4f\n", t,
                unrelated, sameLow, model.offset);
    {
        auto rescale = [&](Scores s) {
            const double c2 = static_cast<double>(model.offset) * model.offset;
            for (auto* v : {&s.same, &s.different})
                for (auto& x : *v)
                    x = static_cast<float>((x + c2) / (1 + c2));
            return s;
        };
        report("prints, training speakers", rescale(trained), 0.7f);
        report("prints, held-out speakers", rescale(held), 0.7f);
    }

    {
        // The same evaluation as VoicePrintEvaluation's, on this model's prints of the sound
        // itself: every one of its people is held back from the training above.
        EvaluationOptions options;
        options.scratch = scratch;
        const VoicePrinter printer(model);
        evaluate(
            *root, [&](const std::vector<float>& sound) { return printer.print(sound); }, options);
    }

    ModelFile file;
    file.comments = {
        " The voice printer's model: a background of voices over normalised cepstra and their "
        "slopes,",
        " the training voices' mean adaptation of it, the map from an adaptation to a print and "
        "the",
        " print's constant element, made by VoicePrintTraining (tools/) from the shared voices'",
        " training speakers (every fifth single-recording speaker and all speakers of many "
        "recordings",
        " held back).",
        " Trained on LibriSpeech samples, CC BY 4.0 (c) 2014 Vassil Panayotov."};
    file.tables = {{"components", {static_cast<float>(model.components)}},
                   {"features", {static_cast<float>(model.featureSize)}},
                   {"weights", model.weights},
                   {"means", model.means},
                   {"variances", model.variances},
                   {"centre", model.centre},
                   {"projection", model.projection},
                   {"offset", {model.offset}}};
    file.write(output);
    std::printf("wrote %s at %.0f s\n", output.c_str(), seconds(started));
    std::filesystem::remove_all(scratch);
    return 0;
}
