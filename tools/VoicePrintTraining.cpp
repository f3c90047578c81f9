// Trains the voice printer's model on the shared voices (LibriSpeech samples, CC BY 4.0) and
// writes it as Sources/QuillmerePipeline/Speakers/Models/voice-printer.txt (ModelFile's text
// form, which the build compiles in):
//
//     build/default/tools/VoicePrintTraining [output.txt]
//
// The background is a Gaussian mixture over the normalised cepstra of the training speakers'
// voiced frames. Each training voice (each half of a recording) is heard in many ways: clean,
// at 8 kHz, under pink noise at 20 and 10 dB, through the product's AAC, and with settings drawn
// afresh for each recording through a telephone line, a headset's or laptop's band, a room's
// echo, steady noise of several kinds, babble of other training voices, a narrow codec (µ-law,
// A-law, GSM, Opus) and far from the microphone in a noisy room. Each gives its adaptation of
// the background; the leading principal directions of those keep most of their spread, and in
// them the directions that part speakers most, measured against one speaker's own variation
// across halves and channels, make the map. One speaker's own variation then has unit variance
// in every direction of the print, so that a cosine means the same for every voice.
//
// A map puts the speakers it was made on much further apart than it puts strangers, so the
// figures that matter are those of speakers it never heard: each fifth of the training speakers
// is scored with a map made from the other four fifths. Where the rules' threshold falls (the
// print's constant element) is set on the conditions evaluation's speakers the printer never
// heard, never on its final ones.
//
// The speakers held back (every fifth single-recording speaker, all the speakers of many
// recordings) are never seen by the map; the conditions evaluation's final speakers are not read
// at all. The figures printed at the end are for the training and the held speakers.
//
// VOICEPRINT_VARIANTS (principal directions:rows, by commas) makes one model of each, named
// after them beside the output; VOICEPRINT_RAW_THRESHOLD the mapped cosine of the threshold,
// VOICEPRINT_AUGMENT=N hears them N times in each drawn way (0: only in the first five ways), VOICEPRINT_THREADS the
// threads that measure the voices.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "Evaluation.hpp"
#include "Evaluation/SharedVoices.hpp"
#include "LinearAlgebra.hpp"
#include "QuillmerePipeline/Speakers/ModelFile.hpp"
#include "QuillmerePipeline/Speakers/VoicePrinter.hpp"
#include "Support/SoundConditions.hpp"
#include "VoiceSet.hpp"

using namespace quillmere;
using namespace quillmere::voices;

namespace {

constexpr int components = 64;
/// The principal directions kept and the rows of the map made in them, for each model made.
std::vector<std::pair<std::size_t, std::size_t>> variants{{100, VoicePrinter::printLength - 1}};
std::size_t principal = 100;
/// The mapped cosine that becomes the rules' 0.7. Chosen on the conditions evaluation's
/// speakers that the printer never heard (its --speakers unseen), whose voices of 30 s and more
/// lie higher on the mapped scale than the training recordings' halves of a few seconds do.
float rawThreshold = 0.59f;
constexpr std::size_t folds = 5;
int threads = 4;

/// The ways a training recording is heard. The first ones are the voice-print evaluation's
/// conditions, the only ones the held speakers are measured in (for the figures); the rest are
/// the channels a voice meets in use, each with its settings drawn afresh for each recording.
enum class Way { clean, narrow, pink20, pink10, aac, line, headset, room, noise, babble, codec, far };
constexpr std::size_t figureConditions = 5;

std::string name(Way way) {
    switch (way) {
    case Way::clean:
        return "clean";
    case Way::narrow:
        return "8 kHz";
    case Way::pink20:
        return "pink 20 dB";
    case Way::pink10:
        return "pink 10 dB";
    case Way::aac:
        return "AAC";
    case Way::line:
        return "telephone line";
    case Way::headset:
        return "headset";
    case Way::room:
        return "room";
    case Way::noise:
        return "noise";
    case Way::babble:
        return "babble";
    case Way::codec:
        return "codec";
    case Way::far:
        return "far in a noisy room";
    }
    return "?";
}

std::vector<Way> trainingWays() {
    std::vector<Way> ways{Way::clean, Way::narrow, Way::pink20, Way::pink10, Way::aac};
    // Each drawn way again and again, each time with other settings.
    const char* copies = std::getenv("VOICEPRINT_AUGMENT");
    for (int k = 0; k < (copies ? std::stoi(copies) : 1); ++k)
        ways.insert(ways.end(), {Way::line, Way::headset, Way::room, Way::noise, Way::babble,
                                 Way::codec, Way::far});
    return ways;
}

double speechPower(const std::vector<float>& sound) {
    // The louder half of its half-second stretches, so that the pauses do not count.
    std::vector<double> blocks;
    for (std::size_t i = 0; i + 8000 <= sound.size(); i += 8000)
        blocks.push_back(testing::power(std::vector<float>(
            sound.begin() + static_cast<std::ptrdiff_t>(i),
            sound.begin() + static_cast<std::ptrdiff_t>(i + 8000))));
    if (blocks.empty())
        return testing::power(sound);
    std::sort(blocks.begin(), blocks.end());
    double s = 0;
    for (std::size_t i = blocks.size() / 2; i < blocks.size(); ++i)
        s += blocks[i];
    return s / static_cast<double>(blocks.size() - blocks.size() / 2);
}

std::vector<float> withSteadyNoise(const std::vector<float>& sound, std::mt19937& random,
                                   double lowestSnr) {
    const testing::Noise kinds[] = {testing::Noise::white, testing::Noise::pink,
                                    testing::Noise::brown, testing::Noise::hum50,
                                    testing::Noise::hum60, testing::Noise::fan};
    const auto kind = kinds[random() % 6];
    const double snr = std::uniform_real_distribution<double>(lowestSnr, 25)(random);
    return testing::withNoise(sound, speechPower(sound), testing::noise(kind, sound.size(), random()),
                              snr);
}

std::vector<float> hear(const std::vector<float>& sound, Way way, std::uint32_t seed,
                        const std::string& speaker,
                        const std::vector<std::pair<std::string, std::vector<float>>>& babblePool,
                        const std::filesystem::path& scratch, const std::string& tag) {
    std::mt19937 random(seed);
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(random); };
    switch (way) {
    case Way::clean:
        return heard(sound, Condition::clean, seed, scratch);
    case Way::narrow:
        return heard(sound, Condition::narrow, seed, scratch);
    case Way::pink20:
        return heard(sound, Condition::pink20, seed, scratch);
    case Way::pink10:
        return heard(sound, Condition::pink10, seed, scratch);
    case Way::aac:
        return heard(sound, Condition::aac, seed, scratch);
    case Way::line:
        return testing::lowPass(testing::highPass(sound, 300), 3400);
    case Way::headset: {
        auto s = testing::highPass(sound, uniform(100, 400));
        return random() % 2 ? testing::lowPass(s, uniform(3000, 8000)) : s;
    }
    case Way::room:
        return testing::reverberated(sound, testing::roomImpulse(uniform(0.2, 0.8), random()));
    case Way::noise:
        return withSteadyNoise(sound, random, 5);
    case Way::babble: {
        std::vector<float> babble(sound.size(), 0.0f);
        const int voices = 3 + static_cast<int>(random() % 4);
        for (int k = 0, tries = 0; k < voices && tries < 50; ++tries) {
            const auto& [who, other] = babblePool[random() % babblePool.size()];
            if (who == speaker || other.empty())
                continue;
            const std::size_t start = random() % other.size();
            for (std::size_t i = 0; i < babble.size(); ++i)
                babble[i] += other[(start + i) % other.size()];
            ++k;
        }
        return testing::withNoise(sound, speechPower(sound), babble, uniform(12, 30));
    }
    case Way::codec: {
        const testing::Codec codecs[] = {testing::Codec::mulaw, testing::Codec::alaw,
                                         testing::Codec::gsm, testing::Codec::opus};
        const auto codec = codecs[random() % 4];
        const int rates[] = {8, 12, 16, 24};
        return testing::throughCodec(sound, codec, rates[random() % 4], scratch, tag);
    }
    case Way::far: {
        auto s = testing::reverberated(sound, testing::roomImpulse(uniform(0.2, 0.6), random()));
        s = withSteadyNoise(s, random, 5);
        return random() % 2 ? testing::lowPass(testing::highPass(s, uniform(50, 300)), uniform(3400, 8000))
                            : s;
    }
    }
    return sound;
}

struct Voice {
    std::string speaker;
    bool held = false;
    Way condition = Way::clean;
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
                    (a.condition == Way::clean || b.condition == Way::clean))
                    s.same.push_back(dot);
            } else if (a.condition == Way::clean && b.condition == Way::clean &&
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

float dot(const std::vector<float>& a, const std::vector<float>& b) {
    float s = 0;
    for (std::size_t k = 0; k < a.size(); ++k)
        s += a[k] * b[k];
    return s;
}

/// A map from the leading principal directions to the rows of a print (before its constant).
struct Map {
    std::size_t p = 0, count = 0;
    std::vector<double> mean;  // of the voices it was fitted to
    Matrix rows;               // count × p

    /// The voice's mapped direction at unit length, without the constant element.
    std::vector<float> raw(const std::vector<double>& z) const {
        std::vector<float> y(count);
        double length = 0;
        for (std::size_t r = 0; r < count; ++r) {
            double s = 0;
            for (std::size_t j = 0; j < p; ++j)
                s += rows[r * p + j] * (z[j] - mean[j]);
            y[r] = static_cast<float>(s);
            length += s * s;
        }
        for (auto& v : y)
            v = static_cast<float>(v / std::sqrt(std::max(length, 1e-300)));
        return y;
    }
};

/// The directions that part the speakers of the chosen voices most against one speaker's own
/// variation (across halves and channels), scaled so that this variation has unit variance.
template <class Voices>
Map fitMap(const Voices& voices, const std::vector<std::vector<double>>& reduced,
           const std::vector<std::size_t>& chosen, std::size_t p, std::size_t count) {
    Map map;
    map.p = p;
    map.count = count;
    map.mean.assign(p, 0.0);
    for (std::size_t k : chosen)
        for (std::size_t i = 0; i < p; ++i)
            map.mean[i] += reduced[k][i] / static_cast<double>(chosen.size());
    std::map<std::string, std::vector<std::size_t>> bySpeaker;
    for (std::size_t k : chosen)
        bySpeaker[voices[k].speaker].push_back(k);
    Matrix within(p * p, 0.0), between(p * p, 0.0);
    for (const auto& [speaker, list] : bySpeaker) {
        std::vector<double> mean(p, 0.0);
        for (std::size_t k : list)
            for (std::size_t i = 0; i < p; ++i)
                mean[i] += (reduced[k][i] - map.mean[i]) / static_cast<double>(list.size());
        for (std::size_t k : list)
            for (std::size_t i = 0; i < p; ++i) {
                const double ei = reduced[k][i] - map.mean[i] - mean[i];
                for (std::size_t j = 0; j < p; ++j)
                    within[i * p + j] += ei * (reduced[k][j] - map.mean[j] - mean[j]);
            }
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j)
                between[i * p + j] += mean[i] * mean[j];
    }
    double trace = 0;
    for (std::size_t i = 0; i < p; ++i)
        trace += within[i * p + i];
    for (auto& w : within)
        w /= static_cast<double>(chosen.size());
    for (std::size_t i = 0; i < p; ++i)
        within[i * p + i] += 1e-3 * trace / static_cast<double>(chosen.size()) / p;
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
    map.rows.assign(count * p, 0.0);
    for (std::size_t r = 0; r < count; ++r)
        for (std::size_t j = 0; j < p; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < p; ++k)
                s += directions[r * p + k] * whitening[k * p + j];
            map.rows[r * p + j] = s;
        }
    return map;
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
    // VOICEPRINT_VARIANTS: models to make, each as principal directions:rows, by commas.
    if (const char* v = std::getenv("VOICEPRINT_VARIANTS")) {
        variants.clear();
        std::istringstream list(v);
        for (std::string item; std::getline(list, item, ',');)
            variants.emplace_back(std::stoul(item.substr(0, item.find(':'))),
                                  std::stoul(item.substr(item.find(':') + 1)));
    }
    principal = 0;
    for (const auto& [p, count] : variants)
        principal = std::max(principal, p);
    if (const char* v = std::getenv("VOICEPRINT_RAW_THRESHOLD"))
        rawThreshold = std::stof(v);
    if (const char* v = std::getenv("VOICEPRINT_THREADS"))
        threads = std::max(1, std::stoi(v));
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

    // The final speakers of the conditions evaluation are never read here, not even for the
    // figures printed at the end.
    std::vector<Recording> recordings;
    for (auto& recording : manifest(*root)) {
        if (evaluation::finalSpeakers().count(recording.speaker))
            continue;
        // Of the speakers with many recordings, two recordings each are enough for the figures.
        if (recording.many && !(recording.file.stem().string().ends_with("0000") ||
                                recording.file.stem().string().ends_with("0001")))
            continue;
        recordings.push_back(std::move(recording));
    }
    // Babble is made from a few training speakers' recordings at a distance.
    std::vector<std::pair<std::string, std::vector<float>>> babblePool;
    for (const auto& recording : recordings)
        if (!heldOut(recording) && babblePool.size() < 24)
            babblePool.emplace_back(recording.speaker, load(recording.file));

    const auto ways = trainingWays();
    std::vector<std::vector<Voice>> measured(recordings.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t r; (r = next++) < recordings.size();) {
                const auto& recording = recordings[r];
                const bool held = heldOut(recording);
                const auto sound = load(recording.file);
                // The held speakers are only ever measured as the figures need them.
                const std::size_t count = held ? figureConditions : ways.size();
                for (std::size_t w = 0; w < count; ++w) {
                    const std::uint32_t seed = static_cast<std::uint32_t>(r * 131 + w);
                    std::vector<float> heardSound;
                    try {
                        heardSound = hear(sound, ways[w], seed, recording.speaker, babblePool,
                                          scratch, "r" + std::to_string(r) + "-" + std::to_string(w));
                    } catch (const std::exception& e) {
                        std::printf("  %s as %s: %s\n", recording.file.filename().c_str(),
                                    name(ways[w]).c_str(), e.what());
                        continue;
                    }
                    const std::size_t half = heardSound.size() / 2;
                    for (int part = 0; part < 2; ++part) {
                        if (recording.many && part == 1)
                            continue;
                        Voice v;
                        v.speaker = recording.speaker;
                        v.held = held;
                        v.condition = ways[w];
                        v.part = recording.many
                                     ? (recording.file.stem().string().ends_with("0000") ? 0 : 1)
                                     : part;
                        const std::vector<float> piece =
                            recording.many
                                ? heardSound
                                : std::vector<float>(
                                      heardSound.begin() + static_cast<std::ptrdiff_t>(part * half),
                                      heardSound.begin() +
                                          static_cast<std::ptrdiff_t>((part + 1) * half));
                        v.features = VoicePrinter::features(piece);
                        if (v.features.size() >= VoicePrinter::minFrames)
                            measured[r].push_back(std::move(v));
                    }
                }
            }
        });
    for (auto& t : pool)
        t.join();
    std::vector<Voice> voices;
    for (auto& list : measured)
        for (auto& v : list)
            voices.push_back(std::move(v));
    std::printf("%zu voices measured in %.0f s\n", voices.size(), seconds(started));

    const VoicePrinterModel backgroundModel = background(voices, 63);
    std::printf("background trained at %.0f s\n", seconds(started));
    const std::size_t size = static_cast<std::size_t>(components) * VoicePrinter::featureSize;
    {
        const VoicePrinter printer(backgroundModel);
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

    // Every voice in the principal directions, the held ones too (for the figures).
    std::vector<std::vector<double>> reduced(voices.size());
    for (std::size_t k = 0; k < voices.size(); ++k) {
        auto& z = reduced[k];
        z.assign(principal, 0.0);
        for (std::size_t r = 0; r < principal; ++r) {
            double s = 0;
            for (std::size_t i = 0; i < size; ++i)
                s += basis[r * size + i] * (voices[k].adaptation[i] - centre[i]);
            z[r] = s;
        }
    }
    std::vector<std::string> speakers;
    for (const Voice* v : training)
        if (speakers.empty() || speakers.back() != v->speaker)
            speakers.push_back(v->speaker);
    std::sort(speakers.begin(), speakers.end());
    speakers.erase(std::unique(speakers.begin(), speakers.end()), speakers.end());
    std::map<std::string, std::size_t> fold;
    for (std::size_t i = 0; i < speakers.size(); ++i)
        fold[speakers[i]] = i % folds;

    for (const auto& [p, rowCount] : variants) {
        std::printf("\n== %zu principal directions, %zu rows ==\n", p, rowCount);
        // Where voices of speakers a map never heard land: each fifth of the training speakers
        // scored with the map of the other four fifths, every channel against every other.
        Scores crossed;
        for (std::size_t f = 0; f < folds; ++f) {
            std::vector<std::size_t> fit, scored;
            for (std::size_t k = 0; k < voices.size(); ++k)
                if (!voices[k].held)
                    (fold[voices[k].speaker] == f ? scored : fit).push_back(k);
            const auto map = fitMap(voices, reduced, fit, p, rowCount);
            std::vector<std::vector<float>> prints;
            for (std::size_t k : scored)
                prints.push_back(map.raw(reduced[k]));
            for (std::size_t i = 0; i < scored.size(); ++i)
                for (std::size_t j = i + 1; j < scored.size(); ++j) {
                    const Voice &x = voices[scored[i]], &y = voices[scored[j]];
                    const float c = dot(prints[i], prints[j]);
                    if (x.speaker != y.speaker)
                        crossed.different.push_back(c);
                    else if (x.part != y.part)
                        crossed.same.push_back(c);
                }
        }
        report("mapped, speakers unheard by the map", crossed, 0.7f);
        for (double q : {0.99, 0.995, 0.998, 0.999}) {
            const float t = quantile(crossed.different, q);
            std::printf("  unheard speakers' %.1f%%: raw %.3f, offset %.4f; same at or above: "
                        "%.1f%%\n",
                        100 * q, t, std::sqrt((0.7 - std::min(t, 0.69f)) / 0.3),
                        crossed.same.empty() ? 0.0
                                             : 100.0 *
                                                   std::count_if(crossed.same.begin(),
                                                                 crossed.same.end(),
                                                                 [&](float x) { return x >= t; }) /
                                                   crossed.same.size());
        }

        std::vector<std::size_t> all;
        for (std::size_t k = 0; k < voices.size(); ++k)
            if (!voices[k].held)
                all.push_back(k);
        const auto map = fitMap(voices, reduced, all, p, rowCount);
        VoicePrinterModel model = backgroundModel;
        model.centre.assign(centre.begin(), centre.end());
        model.projection.assign(rowCount * size, 0.0f);
        for (std::size_t r = 0; r < rowCount; ++r)
            for (std::size_t i = 0; i < size; ++i) {
                double s = 0;
                for (std::size_t j = 0; j < p; ++j)
                    s += map.rows[r * p + j] * basis[j * size + i];
                model.projection[r * size + i] = static_cast<float>(s);
            }
        for (std::size_t k = 0; k < voices.size(); ++k)
            voices[k].print = map.raw(reduced[k]);
        const auto trained = scores(voices, false, false);
        const auto held = scores(voices, true, false);
        report("mapped, training speakers", trained, 0.7f);
        report("mapped, held-out speakers", held, 0.7f);
        // The constant element maps mapped cosine c to (c + k²) / (1 + k²), which is 0.7 at
        // the chosen threshold.
        const float t = std::min(rawThreshold, 0.69f);
        model.offset = static_cast<float>(std::sqrt((0.7 - t) / 0.3));
        std::printf("raw threshold %.3f: offset %.4f\n", t, model.offset);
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
        if (variants.size() == 1) {
            // The same evaluation as VoicePrintEvaluation's, on this model's prints of the
            // sound itself: every one of its people is held back from the training above.
            EvaluationOptions options;
            options.scratch = scratch;
            options.leaveOut = evaluation::finalSpeakers();
            const VoicePrinter printer(model);
            evaluate(
                *root, [&](const std::vector<float>& sound) { return printer.print(sound); },
                options);
        }

        ModelFile file;
        file.comments = {
            " The voice printer's model: a background of voices over normalised cepstra and "
            "their slopes,",
            " the training voices' mean adaptation of it, the map from an adaptation to a print "
            "and the",
            " print's constant element, made by VoicePrintTraining (tools/) from the shared "
            "voices'",
            " training speakers, each heard in " + std::to_string(ways.size()) +
                " ways (every fifth single-recording speaker, all speakers of",
            " many recordings and the conditions evaluation's final speakers held back); " +
                std::to_string(p) + " principal directions, " + std::to_string(rowCount) +
                " rows.",
            " Trained on LibriSpeech samples, CC BY 4.0 (c) 2014 Vassil Panayotov."};
        file.tables = {{"components", {static_cast<float>(model.components)}},
                       {"features", {static_cast<float>(model.featureSize)}},
                       {"weights", model.weights},
                       {"means", model.means},
                       {"variances", model.variances},
                       {"centre", model.centre},
                       {"projection", model.projection},
                       {"offset", {model.offset}}};
        auto path = output;
        if (variants.size() > 1)
            path.replace_filename(output.stem().string() + "-p" + std::to_string(p) + "-r" +
                                  std::to_string(rowCount) + output.extension().string());
        file.write(path);
        std::printf("wrote %s at %.0f s\n", path.c_str(), seconds(started));
    }
    std::filesystem::remove_all(scratch);
    return 0;
}
