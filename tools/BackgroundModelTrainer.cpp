// Trains the diarizer's background model: a mixture of diagonal Gaussians over the normalised
// cepstra of the shared voices' "dev" half (never the held-out half), by EM from one component
// split in two again and again, and writes it as a model file (ModelFile's text form):
//
//   QuillmereBackgroundModelTrainer [OUTPUT.txt] [--voices DIR] [--components N]
//       [--noise yes|no] [--band wide|narrow|line]
//
// Without OUTPUT the wide band's model replaces Sources/QuillmerePipeline/Speakers/Models/
// background-wide.txt, the telephone band's (--band narrow, the cepstra of the same voices up
// to 3.8 kHz) background-narrow.txt, and that band's from 300 Hz (--band line, the same voices
// also through a telephone line) background-line.txt; the build compiles the file in.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "Evaluation/SharedVoices.hpp"
#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipeline/Speakers/ModelFile.hpp"
#include "Support/SoundConditions.hpp"

using namespace quillmere;

namespace {

constexpr std::size_t dimension = ClassicDiarizer::coefficients;
/// No component narrower than this (the coefficients are in units of their spread).
constexpr double varianceFloor = 0.01;

struct Mixture {
    std::vector<double> weights, means, variances;
    std::size_t size() const { return weights.size(); }
};

/// One EM pass over `frames`; returns the mean log-likelihood per frame.
double improve(Mixture& m, const std::vector<float>& frames) {
    const std::size_t n = frames.size() / dimension, k = m.size();
    std::vector<double> counts(k, 0), sums(k * dimension, 0), squares(k * dimension, 0);
    std::vector<double> constant(k), logs(k);
    for (std::size_t c = 0; c < k; ++c) {
        double logDeterminant = 0;
        for (std::size_t d = 0; d < dimension; ++d)
            logDeterminant += std::log(m.variances[c * dimension + d]);
        constant[c] = std::log(m.weights[c]) - 0.5 * logDeterminant -
                      0.5 * dimension * std::log(2 * std::numbers::pi);
    }
    double total = 0;
    for (std::size_t f = 0; f < n; ++f) {
        const float* x = &frames[f * dimension];
        double most = -std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < k; ++c) {
            double q = 0;
            for (std::size_t d = 0; d < dimension; ++d) {
                const double z = x[d] - m.means[c * dimension + d];
                q += z * z / m.variances[c * dimension + d];
            }
            logs[c] = constant[c] - 0.5 * q;
            most = std::max(most, logs[c]);
        }
        double sum = 0;
        for (std::size_t c = 0; c < k; ++c)
            sum += std::exp(logs[c] - most);
        total += most + std::log(sum);
        for (std::size_t c = 0; c < k; ++c) {
            const double share = std::exp(logs[c] - most) / sum;
            counts[c] += share;
            for (std::size_t d = 0; d < dimension; ++d) {
                sums[c * dimension + d] += share * x[d];
                squares[c * dimension + d] += share * x[d] * x[d];
            }
        }
    }
    for (std::size_t c = 0; c < k; ++c) {
        const double count = std::max(counts[c], 1e-3);
        m.weights[c] = count / static_cast<double>(n);
        for (std::size_t d = 0; d < dimension; ++d) {
            const double mean = sums[c * dimension + d] / count;
            m.means[c * dimension + d] = mean;
            m.variances[c * dimension + d] =
                std::max(squares[c * dimension + d] / count - mean * mean, varianceFloor);
        }
    }
    return total / static_cast<double>(n);
}

/// Every component split in two, moved apart by a fifth of its spread along each coefficient.
void split(Mixture& m) {
    Mixture twice;
    for (std::size_t c = 0; c < m.size(); ++c)
        for (const double sign : {-1.0, 1.0}) {
            twice.weights.push_back(m.weights[c] / 2);
            for (std::size_t d = 0; d < dimension; ++d) {
                const double v = m.variances[c * dimension + d];
                twice.means.push_back(m.means[c * dimension + d] + sign * 0.2 * std::sqrt(v));
                twice.variances.push_back(v);
            }
        }
    m = std::move(twice);
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    std::filesystem::path output;
    if (argc > 1 && !std::string(argv[1]).starts_with("--")) {
        output = argv[1];
        first = 2;
    }
    if ((argc - first) % 2 != 0) {
        std::fprintf(stderr,
                     "usage: %s [OUTPUT.txt] [--voices DIR] [--components N] [--noise yes|no] "
                     "[--band wide|narrow|line]\n",
                     argv[0]);
        return 2;
    }
    auto folder = evaluation::defaultVoicesFolder();
    std::size_t components = 64;
    bool noisy = true;
    auto band = CepstralBand::wide;
    for (int i = first; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--voices")
            folder = argv[i + 1];
        else if (a == "--band")
            band = std::string(argv[i + 1]) == "narrow" ? CepstralBand::narrow
                   : std::string(argv[i + 1]) == "line" ? CepstralBand::line
                                                        : CepstralBand::wide;
        else if (a == "--noise")
            noisy = std::string(argv[i + 1]) != "no";
        else if (a == "--components")
            components = static_cast<std::size_t>(std::stoul(argv[i + 1]));
    }
    if (output.empty())
        output = std::filesystem::path(QUILLMERE_SOURCE_DIR) /
                 "Sources/QuillmerePipeline/Speakers/Models" /
                 (band == CepstralBand::wide     ? "background-wide.txt"
                  : band == CepstralBand::narrow ? "background-narrow.txt"
                                                 : "background-line.txt");
    if (!std::filesystem::exists(folder / "manifest.tsv")) {
        std::printf("SKIPPED: no shared voices at %s\n", folder.string().c_str());
        return 0;
    }
    const auto voices = evaluation::readVoices(folder);
    // Frames normalised as the diarizer normalises a conversation's: over several voices at
    // once, four of the dev speakers (men and women as they come) to each group.
    std::vector<float> frames;
    for (std::size_t first = 0; first < voices.dev.size(); first += 4) {
        std::vector<float> talk;
        for (std::size_t v = first; v < std::min(first + 4, voices.dev.size()); ++v)
            for (const auto& file : voices.dev[v].files) {
                const auto sound = evaluation::trimmedSound(file);
                talk.insert(talk.end(), sound.begin(), sound.end());
                talk.resize(talk.size() + 8000, 0.0f);
            }
        const auto f = ClassicDiarizer::speechFrames(talk, band);
        frames.insert(frames.end(), f.begin(), f.end());
        if (noisy) {
            // The same voices again under pink noise 15 dB below them, so that the model knows
            // voices as a noisy room or a cheap microphone gives them too.
            double power = 0;
            for (const float v : talk)
                power += static_cast<double>(v) * v;
            const double level =
                std::sqrt(power / static_cast<double>(std::max<std::size_t>(talk.size(), 1)) /
                          std::pow(10.0, 1.5));
            const auto noise = evaluation::pinkNoise(talk.size(), first + 1);
            for (std::size_t i = 0; i < talk.size(); ++i)
                talk[i] += static_cast<float>(level) * noise[i];
            const auto g = ClassicDiarizer::speechFrames(talk, band);
            frames.insert(frames.end(), g.begin(), g.end());
        }
        if (band == CepstralBand::line) {
            // And as a telephone line or a headset gives them: nothing below 300 Hz or above
            // 3.4 kHz, under the same noise.
            const auto line = testing::lowPass(testing::highPass(talk, 300), 3400);
            const auto h = ClassicDiarizer::speechFrames(line, band);
            frames.insert(frames.end(), h.begin(), h.end());
        }
    }
    std::printf("%zu frames of %zu dev speakers\n", frames.size() / dimension, voices.dev.size());
    Mixture m;
    m.weights = {1.0};
    m.means.assign(dimension, 0.0);
    m.variances.assign(dimension, 1.0);
    improve(m, frames);
    while (m.size() < components) {
        split(m);
        double l = 0;
        for (int i = 0; i < 8; ++i)
            l = improve(m, frames);
        std::printf("%zu components: %.4f per frame\n", m.size(), l);
    }
    double l = 0;
    for (int i = 0; i < 12; ++i)
        l = improve(m, frames);
    std::printf("final: %.4f per frame\n", l);

    auto floats = [](const std::vector<double>& values) {
        return std::vector<float>(values.begin(), values.end());
    };
    ModelFile file;
    if (band == CepstralBand::line)
        file.comments = {" The diarizer's background model of voices in general over cepstra of "
                         "the telephone's band",
                         " without what lies below 300 Hz (300 Hz to 3.8 kHz), for recordings "
                         "whose voices carry nothing",
                         " there, trained on the same voices, also as a telephone line gives "
                         "them, by",
                         " QuillmereBackgroundModelTrainer (tools/) with --band line."};
    else if (band == CepstralBand::narrow)
        file.comments = {" The diarizer's background model of voices in general over cepstra of "
                         "the telephone's band",
                         " (up to 3.8 kHz), for recordings that hold nothing above it, trained on "
                         "the same voices by",
                         " QuillmereBackgroundModelTrainer (tools/) with --band narrow."};
    else
        file.comments = {" The diarizer's background model of voices in general: a mixture of "
                         "diagonal Gaussians over",
                         " recording-normalised cepstra of the wide band (up to 7.6 kHz), trained "
                         "by EM on the shared",
                         " voices' dev half, clean and under noise, by "
                         "QuillmereBackgroundModelTrainer (tools/)."};
    file.comments.push_back(" Trained on LibriSpeech samples, CC BY 4.0.");
    file.tables = {{"components", {static_cast<float>(m.size())}},
                   {"dimension", {static_cast<float>(dimension)}},
                   {"weights", floats(m.weights)},
                   {"means", floats(m.means)},
                   {"variances", floats(m.variances)}};
    file.write(output);
    std::printf("written to %s\n", output.string().c_str());
    return 0;
}
