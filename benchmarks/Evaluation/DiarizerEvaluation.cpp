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
//       [--conditions clean,noise,aac,aac+noise,noise10,phone,highpass,line,line+noise] [--no-hour] [--threads N] [--verbose]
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

#include "Evaluation/Conversations.hpp"
#include "Evaluation/DiarizationScore.hpp"
#include "Evaluation/SharedVoices.hpp"
#include "ProcessMemory.hpp"
#include "QuillmereCapture/Audio/ChunkFormat.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "Support/SoundConditions.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;

namespace {

constexpr double rate = SpeechAudio::sampleRate;

using evaluation::Conversation;
using evaluation::Outcome;
using evaluation::Random;
using evaluation::Score;
using evaluation::SoundCache;
using evaluation::Voice;
using evaluation::choose;
using evaluation::converse;
using evaluation::score;
using evaluation::writeTruth;
using evaluation::writeWav;

// ---------------------------------------------------------------------------------------------
// The conversations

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
    const double level =
        std::sqrt(evaluation::speechPower(c, c.samples) / std::pow(10.0, snr / 10));
    const auto noise = evaluation::pinkNoise(c.samples.size(), seed);
    std::vector<float> out(c.samples.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::clamp(c.samples[i] + static_cast<float>(level) * noise[i], -1.0f, 1.0f);
    return out;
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
    bool highPass = false;  // nothing below 300 Hz (a headset, a laptop's microphone)
};

Run diarize(const Conversation& c, const Condition& condition, const std::filesystem::path& dir,
            const ClassicDiarizer::Options& options, bool measureMemory,
            const std::filesystem::path& hypotheses) {
    auto samples = condition.noise ? withNoise(c, condition.snr, std::hash<std::string>{}(c.name))
                                   : c.samples;
    if (condition.phone)
        samples = testing::telephoneBand(samples);
    if (condition.highPass)
        samples = testing::highPass(samples, 300);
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
    if (!hypotheses.empty())
        evaluation::writeHypothesis(c, result, hypotheses / (c.name + "-" + condition.name + ".rttm"));
    return run;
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
        auto value = [&] { return evaluation::optionValue(i, argc, argv); };
        if (a == "--voices")
            options.voices = value();
        else if (a == "--conversations")
            options.conversations = std::stoi(value());
        else if (a == "--splits")
            options.splits = evaluation::splitList(value());
        else if (a == "--conditions")
            conditionNames = evaluation::splitList(value());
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
            options.only = evaluation::splitList(value());
        else if (a == "--set") {
            // A diarizer option by name, to see how the figures follow it: --set relevance=16.
            if (!evaluation::setDiarizerOption(options.diarizer, value()))
                return 2;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    for (const auto& name : conditionNames) {
        // Besides the four the figures are given for, two the diarizer was never set on:
        // pink noise 10 dB below the speech, the telephone's band, a headset's high-pass at
        // 300 Hz, and both (a telephone line), also under the noise.
        if (name != "clean" && name != "noise" && name != "aac" && name != "aac+noise" &&
            name != "noise10" && name != "phone" && name != "highpass" && name != "line" &&
            name != "line+noise") {
            std::fprintf(stderr, "unknown condition %s\n", name.c_str());
            return 2;
        }
        Condition condition{name, name.find("noise") != std::string::npos,
                            name.rfind("aac", 0) == 0};
        condition.snr = name == "noise10" ? 10 : 20;
        condition.phone = name == "phone" || name.rfind("line", 0) == 0;
        condition.highPass = name == "highpass" || name.rfind("line", 0) == 0;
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
