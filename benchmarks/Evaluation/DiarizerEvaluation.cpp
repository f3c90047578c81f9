// How well the diarizer tells real voices apart: conversations of one to five speakers put
// together from the shared LibriSpeech voices with a fixed seed (and an hour with eight voices),
// diarized clean, under pink noise at 20 dB, through the product's own AAC file format and both,
// and scored frame by frame against where each voice really speaks. Not a test and not timed: a
// program that prints its figures (speaker-count accuracy, DER with its parts with and without a
// 250 ms collar, real-time factor, peak memory).
//
// The voices are split by speaker in two halves: "dev" (the half the diarizer's background model
// and rules may be trained or set on) and "held-out" (never used for either); both are reported,
// and only the held-out figures say how the diarizer does on voices it has never heard.
//
//   QuillmereDiarizerEvaluation [--voices DIR] [--conversations N] [--splits dev,held-out]
//       [--conditions clean,noise,aac,aac+noise,noise10,phone] [--no-hour] [--threads N] [--verbose]
//       [--truth DIR] [--hypotheses DIR] [--only NAME,...] [--set OPTION=VALUE]
//
// --truth and --hypotheses write each conversation's reference and what the diarizer found as
// RTTM; --only runs the conversations named (the rest are still made, so that names keep
// their conversations).

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Evaluation/SharedVoices.hpp"
#include "ProcessMemory.hpp"
#include "QuillmereCapture/Audio/ChunkFormat.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;

namespace {

constexpr double rate = SpeechAudio::sampleRate;
constexpr int framesPerSecond = 100;
constexpr int collarFrames = 25;

using evaluation::Voice;

// ---------------------------------------------------------------------------------------------
// The voices

/// Every voice's recordings, trimmed and joined, read once.
class SoundCache {
public:
    const std::vector<float>& of(const Voice& v) {
        std::lock_guard lock(mutex_);
        auto& s = sounds_[v.id];
        if (s.empty())
            for (const auto& f : v.files) {
                const auto t = evaluation::trimmedSound(f);
                s.insert(s.end(), t.begin(), t.end());
            }
        return s;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<float>> sounds_;
};

// ---------------------------------------------------------------------------------------------
// The conversations

/// A generator whose numbers are the same on every machine: the engine's output is fixed by the
/// standard, and the mapping to a range is done here rather than by a library's distribution.
class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    double uniform(double low, double high) {
        return low + (high - low) * static_cast<double>(engine_() >> 11) * 0x1.0p-53;
    }
    std::size_t below(std::size_t n) {
        return std::min(n - 1, static_cast<std::size_t>(uniform(0, static_cast<double>(n))));
    }

private:
    std::mt19937_64 engine_;
};

struct Turn {
    double start = 0, end = 0;
    int who = 0;
};

struct Conversation {
    std::string name;
    std::vector<std::string> voices;  // "id/gender" per speaker
    std::vector<Turn> turns;
    std::vector<float> samples;
    /// The voices heard: a voice chosen for a short conversation may get no turn at all.
    int speakers() const {
        std::set<int> heard;
        for (const auto& t : turns)
            heard.insert(t.who);
        return static_cast<int>(heard.size());
    }
    double duration() const { return static_cast<double>(samples.size()) / rate; }
};

/// Speakers take turns of 1 to 20 s with pauses of 0 to 2 s, each turn from where the speaker's
/// last one ended in their recordings (from the start again when they run out).
Conversation converse(std::string name, const std::vector<const Voice*>& voices, double seconds,
                      SoundCache& cache, Random& random) {
    Conversation c;
    c.name = std::move(name);
    std::vector<std::size_t> cursor;
    for (const auto* v : voices) {
        c.voices.push_back(v->id + "/" + v->gender);
        cursor.push_back(random.below(cache.of(*v).size()));
    }
    c.samples.assign(static_cast<std::size_t>(0.5 * rate), 0.0f);
    int current = -1;
    while (c.duration() < seconds) {
        int next = 0;
        if (voices.size() > 1) {
            next = static_cast<int>(random.below(voices.size() - (current < 0 ? 0 : 1)));
            if (current >= 0 && next >= current)
                ++next;
        }
        if (current >= 0)
            c.samples.resize(
                c.samples.size() + static_cast<std::size_t>(random.uniform(0, 2) * rate), 0.0f);
        const auto& sound = cache.of(*voices[static_cast<std::size_t>(next)]);
        auto& at = cursor[static_cast<std::size_t>(next)];
        const auto length = static_cast<std::size_t>(random.uniform(1, 20) * rate);
        const std::size_t start = c.samples.size();
        for (std::size_t i = 0; i < length; ++i) {
            c.samples.push_back(sound[at]);
            at = (at + 1) % sound.size();
        }
        // The turn's speech: the turn without the pauses of 0.3 s or more inside it (where the
        // reader breathes between sentences), as a transcriber's reference marks them.
        const std::size_t hop = 160, shortestPause = 30;
        std::vector<double> energy;
        for (std::size_t i = start; i + hop <= c.samples.size(); i += hop) {
            double e = 0;
            for (std::size_t k = 0; k < hop; ++k)
                e += static_cast<double>(c.samples[i + k]) * c.samples[i + k];
            energy.push_back(e / hop);
        }
        auto sorted = energy;
        std::sort(sorted.begin(), sorted.end());
        const double floor =
            sorted.empty() ? 0 : std::max(sorted[sorted.size() * 95 / 100] * 1e-4, 1e-9);
        std::size_t from = 0, quiet = 0;
        auto emit = [&](std::size_t end) {
            if (end > from)
                c.turns.push_back({static_cast<double>(start + from * hop) / rate,
                                   static_cast<double>(start + end * hop) / rate, next});
        };
        for (std::size_t f = 0; f < energy.size(); ++f) {
            if (energy[f] < floor) {
                ++quiet;
                continue;
            }
            if (quiet >= shortestPause)
                emit(f - quiet);
            if (quiet >= shortestPause || f == 0)
                from = f;
            quiet = 0;
        }
        emit(energy.size() - quiet);
        current = next;
    }
    c.samples.resize(c.samples.size() + static_cast<std::size_t>(rate), 0.0f);
    return c;
}

/// `k` voices of `pool` chosen at random, both genders among them when there are two or more.
std::vector<const Voice*> choose(const std::vector<const Voice*>& pool, std::size_t k,
                                 Random& random) {
    for (int attempt = 0;; ++attempt) {
        std::vector<const Voice*> left = pool, chosen;
        for (std::size_t i = 0; i < k && !left.empty(); ++i) {
            const auto at = random.below(left.size());
            chosen.push_back(left[at]);
            left.erase(left.begin() + static_cast<std::ptrdiff_t>(at));
        }
        std::set<char> genders;
        for (const auto* v : chosen)
            genders.insert(v->gender);
        if (k < 2 || genders.size() > 1 || attempt > 20)
            return chosen;
    }
}

/// `count` conversations of 1 to 5 speakers (in turn), from 30 s to 20 minutes (log-evenly, in
/// strata so that every count has short and long ones). Where each speaker would need more than
/// a minute of speech, the speakers with over a minute of recordings are taken.
std::vector<Conversation> conversations(const std::vector<Voice>& voices, int count,
                                        std::uint64_t seed, const std::string& prefix,
                                        SoundCache& cache) {
    Random random(seed);
    std::vector<const Voice*> few, many;
    for (const auto& v : voices)
        (v.many ? many : few).push_back(&v);
    std::vector<Conversation> all;
    for (int i = 0; i < count; ++i) {
        const int k = 1 + i % 5;
        const int strata = std::max(1, count / 5);
        const double u = (static_cast<double>(i / 5) + random.uniform(0, 1)) / strata;
        const double seconds = 30 * std::pow(40.0, std::min(u, 1.0));
        const auto& pool = seconds / k > 60 && static_cast<int>(many.size()) >= k ? many : few;
        const auto chosen = choose(pool, static_cast<std::size_t>(k), random);
        all.push_back(
            converse(prefix + "-" + std::to_string(i + 1), chosen, seconds, cache, random));
    }
    return all;
}

// ---------------------------------------------------------------------------------------------
// Degrading the sound

/// The conversation under pink noise `snr` dB below the power of its speech.
std::vector<float> withNoise(const Conversation& c, double snr, std::uint64_t seed) {
    double power = 0, count = 0;
    for (const auto& t : c.turns)
        for (auto i = static_cast<std::size_t>(t.start * rate);
             i < static_cast<std::size_t>(t.end * rate) && i < c.samples.size(); ++i) {
            power += static_cast<double>(c.samples[i]) * c.samples[i];
            count += 1;
        }
    const double level = std::sqrt(power / std::max(count, 1.0) / std::pow(10.0, snr / 10));
    const auto noise = evaluation::pinkNoise(c.samples.size(), seed);
    std::vector<float> out(c.samples.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::clamp(c.samples[i] + static_cast<float>(level) * noise[i], -1.0f, 1.0f);
    return out;
}

void writeWav(const std::vector<float>& samples, const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto pcm = SpeechAudio::pcm16(samples);
    const auto bytes = static_cast<std::uint32_t>(pcm.size() * 2);
    out.write("RIFF", 4);
    put(36 + bytes, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(SpeechAudio::sampleRate, 4);
    put(SpeechAudio::sampleRate * 2, 4);
    put(2, 2);
    put(16, 2);
    out.write("data", 4);
    put(bytes, 4);
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(bytes));
}

// ---------------------------------------------------------------------------------------------
// Scoring

struct Score {
    double scored = 0, missed = 0, falseAlarm = 0, confusion = 0;
    void add(const Score& o) {
        scored += o.scored;
        missed += o.missed;
        falseAlarm += o.falseAlarm;
        confusion += o.confusion;
    }
    double der() const { return scored > 0 ? (missed + falseAlarm + confusion) / scored : 0; }
};

/// The assignment of rows to columns that maximises the sum of `gain` (a square matrix), by the
/// Hungarian method on its negation.
std::vector<int> bestAssignment(const std::vector<std::vector<double>>& gain) {
    const std::size_t n = gain.size();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> u(n + 1, 0), v(n + 1, 0);
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::vector<double> minv(n + 1, inf);
        std::vector<bool> used(n + 1, false);
        do {
            used[j0] = true;
            const std::size_t i0 = p[j0];
            double delta = inf;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j)
                if (!used[j]) {
                    const double cur = -gain[i0 - 1][j - 1] - u[i0] - v[j];
                    if (cur < minv[j]) {
                        minv[j] = cur;
                        way[j] = j0;
                    }
                    if (minv[j] < delta) {
                        delta = minv[j];
                        j1 = j;
                    }
                }
            for (std::size_t j = 0; j <= n; ++j)
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            j0 = j1;
        } while (p[j0] != 0);
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0);
    }
    std::vector<int> rowToColumn(n, -1);
    for (std::size_t j = 1; j <= n; ++j)
        if (p[j] != 0)
            rowToColumn[p[j] - 1] = static_cast<int>(j - 1);
    return rowToColumn;
}

struct Outcome {
    int found = 0;  // speakers the diarizer gave
    Score plain, collared;
};

Outcome score(const Conversation& c, const DiarizationEngine::Result& result) {
    const auto frames = static_cast<std::size_t>(std::ceil(c.duration() * framesPerSecond));
    std::vector<int> ref(frames, -1), hyp(frames, -1);
    std::vector<bool> nearBoundary(frames, false);
    auto frameOf = [&](double s) {
        return std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(s * framesPerSecond)),
                                       0, frames);
    };
    for (const auto& t : c.turns) {
        for (auto f = frameOf(t.start); f < frameOf(t.end); ++f)
            ref[f] = t.who;
        for (const double edge : {t.start, t.end}) {
            const auto e = static_cast<std::ptrdiff_t>(frameOf(edge));
            for (auto f = std::max<std::ptrdiff_t>(0, e - collarFrames);
                 f <
                 std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(frames), e + collarFrames);
                 ++f)
                nearBoundary[static_cast<std::size_t>(f)] = true;
        }
    }
    std::map<std::string, int> names;
    for (const auto& s : result.segments) {
        const auto [it, added] = names.emplace(s.speaker, static_cast<int>(names.size()));
        for (auto f = frameOf(s.start); f < frameOf(s.end); ++f)
            hyp[f] = it->second;
    }
    const std::size_t n = std::max<std::size_t>(names.size(), c.voices.size());
    std::vector<std::vector<double>> overlap(n, std::vector<double>(n, 0));
    for (std::size_t f = 0; f < frames; ++f)
        if (ref[f] >= 0 && hyp[f] >= 0)
            overlap[static_cast<std::size_t>(hyp[f])][static_cast<std::size_t>(ref[f])] += 1;
    const auto map = n > 0 ? bestAssignment(overlap) : std::vector<int>{};
    Outcome o;
    o.found = static_cast<int>(names.size());
    for (std::size_t f = 0; f < frames; ++f) {
        for (Score* s : {&o.plain, &o.collared}) {
            if (s == &o.collared && nearBoundary[f])
                continue;
            if (ref[f] >= 0)
                s->scored += 1;
            if (ref[f] >= 0 && hyp[f] < 0)
                s->missed += 1;
            else if (ref[f] < 0 && hyp[f] >= 0)
                s->falseAlarm += 1;
            else if (ref[f] >= 0 && map[static_cast<std::size_t>(hyp[f])] != ref[f])
                s->confusion += 1;
        }
    }
    return o;
}

// ---------------------------------------------------------------------------------------------
// Running

struct Run {
    Outcome outcome;
    double seconds = 0;  // diarizing
    double peakMB = -1;  // added while diarizing; only measured with one thread
};

struct Condition {
    std::string name;
    bool noise = false, aac = false;
    double snr = 20;     // of the noise, in dB below the speech
    bool phone = false;  // the telephone's band only: nothing above 3.4 kHz
};

Run diarize(const Conversation& c, const Condition& condition, const std::filesystem::path& dir,
            const ClassicDiarizer::Options& options, bool measureMemory,
            const std::filesystem::path& hypotheses) {
    const auto samples =
        condition.noise ? withNoise(c, condition.snr, std::hash<std::string>{}(c.name))
                        : condition.phone ? testing::telephoneBand(c.samples) : c.samples;
    std::filesystem::path file;
    if (condition.aac) {
        const auto wav = dir / (c.name + "-" + condition.name + ".wav");
        file = dir / (c.name + "-" + condition.name + ".m4a");
        writeWav(samples, wav);
        AudioArchiver::convert(wav, file, ChunkFormat::fileSettings());
        std::filesystem::remove(wav);
    }
    ClassicDiarizer diarizer(options);
    Run run;
    double before = 0;
    if (measureMemory) {
        malloc_trim(0);
        before = bench::statusMegabytes("VmRSS");
        bench::resetPeakMemory();
    }
    const auto start = std::chrono::steady_clock::now();
    const auto result = condition.aac ? diarizer.process(file, {}) : diarizer.process(samples, {});
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (measureMemory)
        run.peakMB = bench::statusMegabytes("VmHWM") - before;
    if (condition.aac)
        std::filesystem::remove(file);
    run.outcome = score(c, result);
    if (!hypotheses.empty()) {
        std::ofstream out(hypotheses / (c.name + "-" + condition.name + ".rttm"));
        for (const auto& segment : result.segments)
            out << "SPEAKER " << c.name << " 1 " << segment.start << " "
                << (segment.end - segment.start) << " <NA> <NA> " << segment.speaker
                << " <NA> <NA>\n";
    }
    return run;
}

void writeTruth(const Conversation& c, const std::filesystem::path& dir) {
    std::ofstream out(dir / (c.name + ".rttm"));
    for (const auto& t : c.turns)
        out << "SPEAKER " << c.name << " 1 " << t.start << " " << (t.end - t.start) << " <NA> <NA> "
            << c.voices[static_cast<std::size_t>(t.who)] << " <NA> <NA>\n";
}

struct Options {
    ClassicDiarizer::Options diarizer;
    std::filesystem::path voices;
    int conversations = 40;
    std::vector<std::string> splits{"dev", "held-out"};
    std::vector<Condition> conditions;
    bool hour = true;
    int threads = 1;
    bool verbose = false;
    std::filesystem::path truth;
    std::filesystem::path hypotheses;  // where to write what the diarizer found, when given
    std::vector<std::string> only;  // names of the conversations to run, when not all
};

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

std::string percent(double part, double whole) {
    char text[32];
    std::snprintf(text, sizeof text, "%5.1f %%", whole > 0 ? 100 * part / whole : 0.0);
    return text;
}

/// Runs every conversation under every condition and prints a table per condition.
void evaluate(const std::string& title, const std::vector<Conversation>& all,
              const Options& options, const std::filesystem::path& dir) {
    double audio = 0;
    for (const auto& c : all)
        audio += c.duration();
    std::printf("\n== %s: %zu conversations, %.1f min ==\n", title.c_str(), all.size(), audio / 60);
    std::printf("%-10s %9s %9s %9s %9s | %8s %7s %7s %7s | %8s | %7s %7s\n", "condition",
                "count ok", "1 spk", "2 spk", "3-5 spk", "DER", "miss", "FA", "conf", "DER 250ms",
                "RTF", "peak MB");
    for (const auto& condition : options.conditions) {
        std::vector<Run> runs(all.size());
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i; (i = next++) < all.size();)
                runs[i] = diarize(all[i], condition, dir, options.diarizer, options.threads == 1,
                                  options.hypotheses);
        };
        std::vector<std::thread> pool;
        for (int t = 0; t < options.threads; ++t)
            pool.emplace_back(work);
        for (auto& t : pool)
            t.join();
        Score plain, collared;
        double ok[3] = {0, 0, 0}, of[3] = {0, 0, 0}, seconds = 0, peak = -1;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto& c = all[i];
            const auto& r = runs[i];
            const int group = c.speakers() == 1 ? 0 : c.speakers() == 2 ? 1 : 2;
            of[group] += 1;
            ok[group] += r.outcome.found == c.speakers() ? 1 : 0;
            plain.add(r.outcome.plain);
            collared.add(r.outcome.collared);
            seconds += r.seconds;
            peak = std::max(peak, r.peakMB);
            if (options.verbose)
                std::printf(
                    "  %-12s %-6s %2d speakers %6.1f s: found %2d, DER %5.1f %% "
                    "(miss %4.1f, FA %4.1f, conf %5.1f)\n",
                    c.name.c_str(), condition.name.c_str(), c.speakers(), c.duration(),
                    r.outcome.found, 100 * r.outcome.plain.der(),
                    100 * r.outcome.plain.missed / std::max(r.outcome.plain.scored, 1.0),
                    100 * r.outcome.plain.falseAlarm / std::max(r.outcome.plain.scored, 1.0),
                    100 * r.outcome.plain.confusion / std::max(r.outcome.plain.scored, 1.0));
        }
        char rtf[32], mb[32];
        std::snprintf(rtf, sizeof rtf, "%7.4f", seconds / audio);
        if (peak >= 0)
            std::snprintf(mb, sizeof mb, "%7.1f", peak);
        else
            std::snprintf(mb, sizeof mb, "%7s", "-");
        std::printf("%-10s %9s %9s %9s %9s | %8s %7s %7s %7s | %8s | %7s %7s\n",
                    condition.name.c_str(),
                    percent(ok[0] + ok[1] + ok[2], of[0] + of[1] + of[2]).c_str(),
                    percent(ok[0], of[0]).c_str(), percent(ok[1], of[1]).c_str(),
                    percent(ok[2], of[2]).c_str(),
                    percent(plain.der() * plain.scored, plain.scored).c_str(),
                    percent(plain.missed, plain.scored).c_str(),
                    percent(plain.falseAlarm, plain.scored).c_str(),
                    percent(plain.confusion, plain.scored).c_str(),
                    percent(collared.der() * collared.scored, collared.scored).c_str(), rtf, mb);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.voices = evaluation::defaultVoicesFolder();
    std::vector<std::string> conditionNames{"clean", "noise", "aac", "aac+noise"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--voices")
            options.voices = value();
        else if (a == "--conversations")
            options.conversations = std::stoi(value());
        else if (a == "--splits")
            options.splits = split(value());
        else if (a == "--conditions")
            conditionNames = split(value());
        else if (a == "--no-hour")
            options.hour = false;
        else if (a == "--threads")
            options.threads = std::max(1, std::stoi(value()));
        else if (a == "--verbose")
            options.verbose = true;
        else if (a == "--truth")
            options.truth = value();
        else if (a == "--hypotheses")
            options.hypotheses = value();
        else if (a == "--only")
            options.only = split(value());
        else if (a == "--set") {
            // A diarizer option by name, to see how the figures follow it: --set relevance=16.
            const auto setting = value();
            const auto equals = setting.find('=');
            const std::string name = setting.substr(0, equals);
            const double v =
                equals == std::string::npos ? 0 : std::stod(setting.substr(equals + 1));
            auto& d = options.diarizer;
            if (name == "sameVoiceRatio")
                d.sameVoiceRatio = v;
            else if (name == "relevance")
                d.relevance = v;
            else if (name == "clusteredWindows")
                d.clusteredWindows = static_cast<std::size_t>(v);
            else if (name == "mergeThreshold")
                d.mergeThreshold = v;
            else if (name == "speechAggressiveness")
                d.speechAggressiveness = static_cast<int>(v);
            else if (name == "pieceSeconds")
                d.pieceSeconds = v;
            else if (name == "windowSeconds")
                d.windowSeconds = v;
            else if (name == "bridgeSeconds")
                d.bridgeSeconds = v;
            else if (name == "shortSpeechAllowance")
                d.shortSpeechAllowance = v;
            else if (name == "referenceSeconds")
                d.referenceSeconds = v;
            else if (name == "novelDistance")
                d.novelDistance = v;
            else if (name == "pitchWeight")
                d.pitchWeight = v;
            else if (name == "extendSeconds")
                d.extendSeconds = v;
            else if (name == "soundDecibels")
                d.soundDecibels = v;
            else if (name == "joinSeconds")
                d.joinSeconds = v;
            else if (name == "fillSeconds")
                d.fillSeconds = v;
            else if (name == "noisyVoiceRatio")
                d.noisyVoiceRatio = v;
            else if (name == "cleanDecibels")
                d.cleanDecibels = v;
            else if (name == "noisyDecibels")
                d.noisyDecibels = v;


            else if (name == "quietDecibels")
                d.quietDecibels = v;
            else if (name == "shortestSpeakerSeconds")
                d.shortestSpeakerSeconds = v;
            else {
                std::fprintf(stderr, "unknown diarizer option %s\n", name.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    for (const auto& name : conditionNames) {
        // Besides the four the figures are given for, two the diarizer was never set on:
        // pink noise 10 dB below the speech, and the telephone's band.
        if (name != "clean" && name != "noise" && name != "aac" && name != "aac+noise" &&
            name != "noise10" && name != "phone") {
            std::fprintf(stderr, "unknown condition %s\n", name.c_str());
            return 2;
        }
        Condition condition{name, name.find("noise") != std::string::npos,
                            name.rfind("aac", 0) == 0};
        condition.snr = name == "noise10" ? 10 : 20;
        condition.phone = name == "phone";
        options.conditions.push_back(condition);
    }
    if (!std::filesystem::exists(options.voices / "manifest.tsv")) {
        std::printf("SKIPPED: no shared voices at %s (the LibriSpeech samples are kept beside "
                    "the project, never in it)\n",
                    options.voices.string().c_str());
        return 0;
    }
    const auto voices = evaluation::readVoices(options.voices);
    std::printf("voices: %zu dev, %zu held-out speakers; seed fixed; %d thread(s)\n",
                voices.dev.size(), voices.heldOut.size(), options.threads);
    testing::TempDir dir{"quillmere-diarizer-evaluation"};
    if (!options.hypotheses.empty())
        std::filesystem::create_directories(options.hypotheses);
    SoundCache cache;
    for (const auto& name : options.splits) {
        const bool dev = name == "dev";
        auto all = conversations(dev ? voices.dev : voices.heldOut, options.conversations,
                                 dev ? 20261217 : 20261218, name, cache);
        if (!options.only.empty())
            std::erase_if(all, [&](const Conversation& c) {
                return std::find(options.only.begin(), options.only.end(), c.name) ==
                       options.only.end();
            });
        if (!options.truth.empty()) {
            std::filesystem::create_directories(options.truth);
            for (const auto& c : all)
                writeTruth(c, options.truth);
        }
        evaluate(name + " speakers", all, options, dir.path());
    }
    if (options.hour) {
        // Eight of the ten speakers with over a minute of recordings, from both halves: an hour.
        std::vector<const Voice*> many;
        for (const auto* half : {&voices.dev, &voices.heldOut})
            for (const auto& v : *half)
                if (v.many)
                    many.push_back(&v);
        Random random(8);
        const auto chosen = choose(many, 8, random);
        std::vector<Conversation> hour{converse("hour-8", chosen, 3600, cache, random)};
        if (!options.truth.empty())
            writeTruth(hour[0], options.truth);
        auto o = options;
        o.verbose = true;
        evaluate("an hour with eight voices (both halves)", hour, o, dir.path());
    }
    {
        // Pink noise alone is nobody.
        Conversation noise;
        noise.name = "pink-noise";
        noise.samples = evaluation::pinkNoise(static_cast<std::size_t>(60 * rate), 60);
        for (auto& v : noise.samples)
            v *= 0.05f;
        ClassicDiarizer diarizer(options.diarizer);
        const auto result = diarizer.process(noise.samples, {});
        std::set<std::string> found;
        for (const auto& s : result.segments)
            found.insert(s.speaker);
        std::printf("\n60 s of pink noise alone: %zu speaker(s)\n", found.size());
    }
    std::printf("process peak resident memory: %.0f MB\n", bench::statusMegabytes("VmHWM"));
    return 0;
}
