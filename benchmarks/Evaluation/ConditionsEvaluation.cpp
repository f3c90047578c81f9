// How the diarizer and the voice prints hold up as people really record: every conversation
// gets its conditions drawn at random (seeded, so a run can be repeated) from wide ranges —
// noise of several kinds 0–30 dB below the speech, the band of a line or a headset, codecs at
// low rates, room echo, level changes and slow ramps, music under the voices, one to eight
// people, 30 s to 90 minutes —
// on the final speakers of the shared voices, whom no training and no setting ever used. A
// table per condition class (count exact, mean and median DER without a collar with its
// parts), files without any speech (speakers found, where none should be), an hour of eight
// voices, and the voice prints of people named once, matched in their later conversations with
// the product's own matcher and rules. Not a test and not timed: a program that prints figures.
//
//   QuillmereDiarizerConditions [--voices DIR] [--conversations N] [--seed N]
//       [--classes clean,noise,line,codec,room,level,many,long,music,nospeech,hour]
//       [--threads N]
//       [--verbose] [--set OPTION=VALUE] [--speakers final|dev|heldout|unseen] [--fresh]
//       [--print-model FILE]... [--print-offsets K,K,...]
//
// --speakers dev draws the conversations from the dev half instead (the half the background
// models are trained on), heldout from the other half's speakers who are not final (whom the
// diarizer's models never heard), and unseen from the speakers of either half that the voice
// printer's training held back but who are not final: the ones to choose a setting of the
// diarizer or of the prints by, so that the final speakers stay unheard until a choice is made
// and measured.
// --conversations is per class (the long class gets a quarter as many); --verbose prints one
// line per conversation with its drawn conditions and what the diarizer found.
// --fresh draws every conversation from the voices of many recordings only, and shortens it so
// that no voice says anything twice (as many people as those voices allow, five in a half): what
// the diarizer does where no sentence is played again, as in a real conversation. The held-out
// speakers have no such voices (theirs are all final), and the unseen ones only the dev half's.
// --print-model judges the prints of a voice printer's model file (as its trainer writes it)
// instead of the shipped one's, on the same diarized voices; given more than once, each gets its
// own tables. --print-offsets judges each model with each of these constant elements in place of
// its own: where unrelated voices land on the rules' cosine scale.

#include <fftw3.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Evaluation/Conversations.hpp"
#include "Evaluation/DiarizationScore.hpp"
#include "Evaluation/SharedVoices.hpp"
#include "ProcessMemory.hpp"
#include "QuillmereCapture/Audio/ChunkFormat.hpp"
#include "QuillmereCore/Speakers/SpeakerMatcher.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipeline/Speakers/ModelFile.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "QuillmerePipeline/Speakers/VoicePrinter.hpp"
#include "Support/NoSpeechSounds.hpp"
#include "Support/SoundConditions.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;
using evaluation::Conversation;
using evaluation::Random;
using evaluation::Voice;

namespace {

constexpr double rate = SpeechAudio::sampleRate;

const std::vector<std::string> conversationClasses{"clean", "noise", "line", "codec", "room",
                                                   "level", "many",  "long", "music"};

// ---------------------------------------------------------------------------------------------
// The drawn conditions

enum class NoiseKind { pink, white, brown, babble, hum, fan };

/// What one conversation goes through, in this order: the speakers' levels, the room, the
/// noise in the room, the line's band, the codec.
struct Conditions {
    std::optional<std::vector<double>> speakerDecibels;  // each speaker's own level
    std::optional<std::pair<double, double>> ramp;       // level from start to end, dB
    std::optional<double> rt60;
    std::optional<NoiseKind> noise;
    double snr = 0;
    std::optional<testing::NoSpeech> music;  // playing under the speech
    double musicDecibels = 0;                // below it
    double mains = 50;
    std::vector<const Voice*> babble;
    std::optional<double> highPass, lowPass;
    enum class Codec { none, mulaw, alaw, gsm, aac, opus, productAAC } codec = Codec::none;
    int kilobits = 0;

    /// Whether what reaches the diarizer holds nothing above 4 kHz.
    bool narrow() const {
        return (lowPass && *lowPass <= 4000) || codec == Codec::mulaw || codec == Codec::alaw ||
               codec == Codec::gsm;
    }

    std::string describe() const {
        std::ostringstream out;
        out.precision(3);
        if (speakerDecibels) {
            out << "levels";
            for (double d : *speakerDecibels)
                out << " " << std::lround(d);
            out << " dB; ";
        }
        if (ramp)
            out << "ramp " << std::lround(ramp->first) << "→" << std::lround(ramp->second)
                << " dB; ";
        if (rt60)
            out << "room RT60 " << *rt60 << " s; ";
        if (noise) {
            const char* names[] = {"pink", "white", "brown", "babble", "hum", "fan"};
            out << names[static_cast<int>(*noise)];
            if (*noise == NoiseKind::babble)
                out << " of " << babble.size();
            if (*noise == NoiseKind::hum)
                out << " " << mains << " Hz";
            out << " at " << std::lround(snr) << " dB; ";
        }
        if (music)
            out << testing::name(*music) << " at " << std::lround(musicDecibels) << " dB; ";
        if (highPass)
            out << "high-pass " << std::lround(*highPass) << " Hz; ";
        if (lowPass)
            out << "low-pass " << std::lround(*lowPass) << " Hz; ";
        const char* codecs[] = {"",    "µ-law 8 kHz", "A-law 8 kHz",      "GSM 8 kHz",
                                "AAC", "Opus",        "the product's AAC"};
        if (codec != Codec::none) {
            out << codecs[static_cast<int>(codec)];
            if (kilobits > 0)
                out << " " << kilobits << " kbit/s";
            out << "; ";
        }
        auto text = out.str();
        return text.empty() ? "clean" : text.substr(0, text.size() - 2);
    }
};

void drawNoise(Conditions& c, Random& random, const std::vector<const Voice*>& others) {
    c.noise = static_cast<NoiseKind>(random.below(6));
    c.snr = random.uniform(0, 30);
    if (*c.noise == NoiseKind::hum)
        c.mains = random.below(2) == 0 ? 50 : 60;
    if (*c.noise == NoiseKind::babble) {
        // Other people talking at a distance: three to six voices, well below the speech.
        c.snr = random.uniform(15, 30);
        auto left = others;
        const auto n = std::min<std::size_t>(3 + random.below(4), left.size());
        for (std::size_t i = 0; i < n; ++i) {
            const auto at = random.below(left.size());
            c.babble.push_back(left[at]);
            left.erase(left.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
}

void drawLine(Conditions& c, Random& random) {
    switch (random.below(4)) {
    case 0:  // a telephone line
        c.highPass = 300;
        c.lowPass = 3400;
        break;
    case 1:  // a headset or a laptop's microphone
        c.highPass = random.uniform(50, 400);
        break;
    case 2:
        c.lowPass = random.uniform(3000, 8000);
        break;
    default:
        c.highPass = random.uniform(50, 400);
        c.lowPass = random.uniform(3000, 8000);
    }
}

void drawCodec(Conditions& c, Random& random) {
    using Codec = Conditions::Codec;
    const Codec codecs[] = {Codec::mulaw, Codec::alaw, Codec::gsm,
                            Codec::aac,   Codec::opus, Codec::productAAC};
    c.codec = codecs[random.below(6)];
    if (c.codec == Codec::aac) {
        const int rates[] = {16, 24, 32};
        c.kilobits = rates[random.below(3)];
    } else if (c.codec == Codec::opus) {
        const int rates[] = {8, 12, 16, 24};
        c.kilobits = rates[random.below(4)];
    }
}

void drawLevel(Conditions& c, Random& random, std::size_t speakers) {
    const auto kind = random.below(3);
    if (kind != 1) {
        std::vector<double> levels;
        for (std::size_t i = 0; i < speakers; ++i)
            levels.push_back(random.uniform(-20, 20));
        c.speakerDecibels = levels;
    }
    if (kind != 0)
        c.ramp = std::pair{random.uniform(-20, 20), random.uniform(-20, 20)};
}

struct Job {
    std::string name;
    std::string conversationClass;
    std::uint64_t seed = 0;
    int order = 0;  // where it stands among all conversations, for naming people in turn
    bool fresh = false;  // only voices of many recordings, none played twice
};

struct Drawn {
    Conversation conversation;
    Conditions conditions;
};

/// The conversation of a job and its conditions, all drawn from the job's own seed.
Drawn draw(const Job& job, const std::vector<Voice>& finalVoices, evaluation::SoundCache& cache) {
    Random random(job.seed);
    const auto& k = job.conversationClass;
    std::size_t people = 0;
    double lowest = 30, highest = 600;
    if (k == "many") {
        people = 4 + random.below(5);
        lowest = 20.0 * static_cast<double>(people);
        highest = 900;
    } else if (k == "long") {
        people = 2 + random.below(7);
        lowest = 20 * 60;
        highest = 90 * 60;
    } else {
        // As meetings and calls go: mostly two people, fewer alone or in threes, rarely more.
        const double u = random.uniform(0, 1);
        people = u < 0.15 ? 1 : u < 0.6 ? 2 : u < 0.85 ? 3 : u < 0.95 ? 4 : 5;
        lowest = std::max(30.0, 15.0 * static_cast<double>(people));
    }
    // Long ones fewer: evenly spread on a logarithmic scale.
    const double seconds = lowest * std::pow(highest / lowest, random.uniform(0, 1));
    // A third of the pairs are of one gender, as among real pairs.
    const auto genders = people == 2 ? (random.uniform(0, 1) < 1.0 / 3 ? evaluation::Genders::same
                                                                       : evaluation::Genders::mixed)
                                     : evaluation::Genders::any;
    std::vector<const Voice*> all, many;
    for (const auto& v : finalVoices) {
        all.push_back(&v);
        if (v.many)
            many.push_back(&v);
    }
    // Where each would speak for over a minute, the voices of many recordings first, so that
    // fewer turns repeat what was heard before.
    const auto& pool =
        job.fresh || (seconds / static_cast<double>(people) > 60 && many.size() >= people) ? many
                                                                                           : all;
    if (job.fresh)
        people = std::min(people, many.size());
    auto chosen = evaluation::choose(pool, people, random, genders);
    double length = seconds;
    if (job.fresh) {
        // Short enough that each voice, given its share of the turns, says everything once.
        double least = std::numeric_limits<double>::max();
        for (const auto* v : chosen)
            least = std::min(least, v->seconds);
        length = std::min(seconds, 0.75 * least * static_cast<double>(chosen.size()));
    }
    Drawn d;
    d.conversation = evaluation::converse(job.name, chosen, length, cache, random);
    std::vector<const Voice*> others;
    for (const auto* v : all)
        if (std::find(chosen.begin(), chosen.end(), v) == chosen.end())
            others.push_back(v);
    auto& c = d.conditions;
    if (k == "noise")
        drawNoise(c, random, others);
    else if (k == "line")
        drawLine(c, random);
    else if (k == "codec")
        drawCodec(c, random);
    else if (k == "room")
        c.rt60 = random.uniform(0.2, 0.8);
    else if (k == "music") {
        // A radio, a video or a shop's music playing while people talk, below their voices.
        const testing::NoSpeech kinds[] = {testing::NoSpeech::chords, testing::NoSpeech::melody,
                                           testing::NoSpeech::drums, testing::NoSpeech::band};
        c.music = kinds[random.below(4)];
        c.musicDecibels = random.uniform(5, 30);
    } else if (k == "level")
        drawLevel(c, random, chosen.size());
    else if (k == "many" || k == "long") {
        // Anything may happen to a real meeting: each kind of change on its own chance.
        if (random.uniform(0, 1) < 0.3)
            drawLevel(c, random, chosen.size());
        if (random.uniform(0, 1) < 0.3)
            c.rt60 = random.uniform(0.2, 0.8);
        if (random.uniform(0, 1) < 0.3)
            drawNoise(c, random, others);
        if (random.uniform(0, 1) < 0.3)
            drawLine(c, random);
        if (random.uniform(0, 1) < 0.3)
            drawCodec(c, random);
    }
    return d;
}

// ---------------------------------------------------------------------------------------------
// Hearing a conversation through its conditions

/// Babble: the voices talking on without pause, each from a place of its own in its sound.
std::vector<float> babble(const std::vector<const Voice*>& voices, std::size_t count,
                          evaluation::SoundCache& cache, Random& random) {
    std::vector<float> out(count, 0.0f);
    for (const auto* v : voices) {
        const auto& s = cache.of(*v);
        if (s.empty())
            continue;
        auto at = random.below(s.size());
        for (auto& x : out) {
            x += s[at];
            at = (at + 1) % s.size();
        }
    }
    return out;
}

/// The conversation's sound as the diarizer gets it; `file` is set where it goes through a
/// file (the product's AAC), else the sound is in memory.
std::vector<float> heard(const Drawn& d, std::uint64_t seed, evaluation::SoundCache& cache,
                         const std::filesystem::path& scratch) {
    const auto& c = d.conditions;
    const auto& conversation = d.conversation;
    auto s = conversation.samples;
    if (c.speakerDecibels) {
        for (const auto& t : conversation.turns) {
            const float gain = static_cast<float>(
                std::pow(10.0, (*c.speakerDecibels)[static_cast<std::size_t>(t.who)] / 20));
            for (auto i = static_cast<std::size_t>(t.start * rate);
                 i < static_cast<std::size_t>(t.end * rate) && i < s.size(); ++i)
                s[i] *= gain;
        }
    }
    if (c.ramp) {
        const double length = std::max(conversation.duration(), 1.0);
        const auto [from, to] = *c.ramp;
        s = testing::withLevel(s, [&](double t) { return from + (to - from) * t / length; });
    }
    if (c.rt60)
        s = testing::reverberated(s, testing::roomImpulse(*c.rt60, seed));
    if (c.noise) {
        Random random(seed + 1);
        std::vector<float> n;
        switch (*c.noise) {
        case NoiseKind::pink:
            n = testing::noise(testing::Noise::pink, s.size(), seed);
            break;
        case NoiseKind::white:
            n = testing::noise(testing::Noise::white, s.size(), seed);
            break;
        case NoiseKind::brown:
            n = testing::noise(testing::Noise::brown, s.size(), seed);
            break;
        case NoiseKind::hum:
            n = testing::noise(c.mains == 50 ? testing::Noise::hum50 : testing::Noise::hum60,
                               s.size(), seed);
            break;
        case NoiseKind::fan:
            n = testing::noise(testing::Noise::fan, s.size(), seed);
            break;
        case NoiseKind::babble:
            n = babble(c.babble, s.size(), cache, random);
            break;
        }
        s = testing::withNoise(s, evaluation::speechPower(conversation, s), n, c.snr);
    }
    if (c.music) {
        const auto music =
            testing::noSpeech(*c.music, static_cast<double>(s.size()) / rate + 1, seed);
        s = testing::withNoise(s, evaluation::speechPower(conversation, s), music, c.musicDecibels);
    }
    if (c.highPass)
        s = testing::highPass(s, *c.highPass);
    if (c.lowPass)
        s = testing::lowPass(s, *c.lowPass);
    // Louder than the format holds: brought down as a recorder's gain control would, keeping
    // the speakers' levels to each other.
    float peak = 0;
    for (float v : s)
        peak = std::max(peak, std::abs(v));
    if (peak > 0.99f)
        for (auto& v : s)
            v *= 0.99f / peak;
    using Codec = Conditions::Codec;
    const auto tag = conversation.name;
    switch (c.codec) {
    case Codec::none:
    case Codec::productAAC:
        return s;
    case Codec::mulaw:
        return testing::throughCodec(s, testing::Codec::mulaw, 0, scratch, tag);
    case Codec::alaw:
        return testing::throughCodec(s, testing::Codec::alaw, 0, scratch, tag);
    case Codec::gsm:
        return testing::throughCodec(s, testing::Codec::gsm, 0, scratch, tag);
    case Codec::aac:
        return testing::throughCodec(s, testing::Codec::aac, c.kilobits, scratch, tag);
    case Codec::opus:
        return testing::throughCodec(s, testing::Codec::opus, c.kilobits, scratch, tag);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Running

struct Voiced {
    int order = 0;
    std::string conversationClass;
    bool narrow = false;
    std::string person;  // the voice it mostly holds, "" for none
    double share = 0;
    double seconds = 0;
    std::vector<std::vector<float>> prints;  // one per printer judged, empty for none
};

/// A voice printer whose prints are judged, and what its tables are headed with.
struct Printer {
    std::string label;
    VoicePrinterModel model;
};

struct Run {
    Job job;
    int speakers = 0;
    double duration = 0;
    double replays = 0;
    evaluation::Outcome outcome;
    double seconds = 0;  // diarizing
    double peakMB = -1;
    std::vector<Voiced> voices;
    std::string error;
};

struct Options {
    ClassicDiarizer::Options diarizer;
    std::filesystem::path voices;
    int conversations = 24;
    std::uint64_t seed = 20261217;
    std::vector<std::string> classes{"clean", "noise", "line",  "codec",    "room", "level",
                                     "many",  "long",  "music", "nospeech", "hour"};
    int threads = 1;
    bool verbose = false;
    bool fresh = false;
    std::string speakers = "final";  // or "dev", "heldout", "unseen"
    std::vector<Printer> printers;
};

VoicePrinterModel readPrinterModel(const std::filesystem::path& file) {
    const auto data = ModelFile::read(file);
    auto table = [&](const std::string& name) {
        for (const auto& t : data.tables)
            if (t.name == name)
                return t.values;
        throw std::runtime_error(file.string() + " has no table " + name);
    };
    return {static_cast<int>(table("components").at(0)),
            static_cast<int>(table("features").at(0)),
            table("weights"),
            table("means"),
            table("variances"),
            table("centre"),
            table("projection"),
            table("offset").at(0)};
}

Run runJob(const Job& job, const std::vector<Voice>& finalVoices, evaluation::SoundCache& cache,
           const Options& options, const std::filesystem::path& scratch, bool measureMemory) {
    Run run;
    run.job = job;
    try {
        const auto d = draw(job, finalVoices, cache);
        const auto& c = d.conversation;
        run.speakers = c.speakers();
        run.duration = c.duration();
        run.replays = c.replays;
        auto samples = heard(d, job.seed, cache, scratch);
        // The voice printer reads a file, as in the product: the sound as the diarizer got it.
        const bool product = d.conditions.codec == Conditions::Codec::productAAC;
        const auto wav = scratch / (job.name + ".wav");
        const auto m4a = scratch / (job.name + ".m4a");
        evaluation::writeWav(samples, wav);
        if (product) {
            AudioArchiver::convert(wav, m4a, ChunkFormat::fileSettings());
            std::filesystem::remove(wav);
        }
        const auto file = product ? m4a : wav;
        ClassicDiarizer diarizer(options.diarizer);
        double before = 0;
        if (measureMemory) {
            malloc_trim(0);
            before = bench::statusMegabytes("VmRSS");
            bench::resetPeakMemory();
        }
        const auto start = std::chrono::steady_clock::now();
        const auto result = product ? diarizer.process(file, {}) : diarizer.process(samples, {});
        run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (measureMemory)
            run.peakMB = bench::statusMegabytes("VmHWM") - before;
        samples = {};
        run.outcome = evaluation::score(c, result);
        const auto found = evaluation::foundVoices(c, result);
        std::map<std::string, std::vector<TimeRange>> turns;
        for (const auto& v : found)
            turns[v.label] = v.turns;
        std::vector<std::map<std::string, std::vector<float>>> prints;
        for (const auto& printer : options.printers)
            prints.push_back(VoicePrinter(printer.model).prints(file, turns));
        std::filesystem::remove(file);
        for (const auto& v : found) {
            Voiced voiced;
            voiced.order = job.order;
            voiced.conversationClass = job.conversationClass;
            voiced.narrow = d.conditions.narrow();
            voiced.person = v.who >= 0 ? c.voices[static_cast<std::size_t>(v.who)] : "";
            voiced.share = v.share;
            voiced.seconds = v.seconds;
            for (const auto& byLabel : prints) {
                const auto p = byLabel.find(v.label);
                voiced.prints.push_back(p != byLabel.end() ? p->second : std::vector<float>{});
            }
            run.voices.push_back(std::move(voiced));
        }
        if (options.verbose) {
            const auto& p = run.outcome.plain;
            const double scored = std::max(p.scored, 1.0);
            std::printf(
                "  %-10s %-6s %d people (%s) %7.1f s, played %4.1f× [%s]: found %d, DER %5.1f %% "
                "(miss %4.1f, FA %4.1f, conf %5.1f)\n",
                job.name.c_str(), job.conversationClass.c_str(), run.speakers,
                [&] {
                    std::string g;
                    for (const auto& v : c.voices)
                        g += v.back();
                    return g;
                }()
                    .c_str(),
                run.duration, run.replays, d.conditions.describe().c_str(), run.outcome.found,
                100 * p.der(), 100 * p.missed / scored, 100 * p.falseAlarm / scored,
                100 * p.confusion / scored);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        run.error = e.what();
        std::printf("  %-10s FAILED: %s\n", job.name.c_str(), e.what());
    }
    return run;
}

template <class Work> void inParallel(std::size_t count, int threads, const Work& work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;)
                work(i);
        });
    for (auto& t : pool)
        t.join();
}

std::string percent(double part, double whole) {
    char text[32];
    if (whole > 0)
        std::snprintf(text, sizeof text, "%5.1f %%", 100 * part / whole);
    else
        std::snprintf(text, sizeof text, "%7s", "-");
    return text;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void printTable(const std::vector<Run>& runs, const std::vector<std::string>& classes) {
    std::printf("\n%-7s %4s %6s | %8s %8s %8s | %8s %8s | %7s %7s %7s | %7s\n", "class", "n", "min",
                "count ok", "fewer", "more", "mean DER", "median", "miss", "FA", "conf", "RTF");
    for (const auto& k : classes) {
        double n = 0, ok = 0, fewer = 0, more = 0, minutes = 0, miss = 0, fa = 0, conf = 0,
               seconds = 0;
        std::vector<double> ders;
        for (const auto& r : runs) {
            if (r.job.conversationClass != k || !r.error.empty())
                continue;
            n += 1;
            minutes += r.duration / 60;
            ok += r.outcome.found == r.speakers;
            fewer += r.outcome.found < r.speakers;
            more += r.outcome.found > r.speakers;
            const auto& p = r.outcome.plain;
            const double scored = std::max(p.scored, 1.0);
            ders.push_back(p.der());
            miss += p.missed / scored;
            fa += p.falseAlarm / scored;
            conf += p.confusion / scored;
            seconds += r.seconds;
        }
        if (n == 0)
            continue;
        double mean = 0;
        for (double d : ders)
            mean += d;
        std::printf("%-7s %4.0f %6.1f | %8s %8s %8s | %8s %8s | %7s %7s %7s | %7.4f\n", k.c_str(),
                    n, minutes, percent(ok, n).c_str(), percent(fewer, n).c_str(),
                    percent(more, n).c_str(), percent(mean, static_cast<double>(n)).c_str(),
                    percent(median(ders), 1).c_str(), percent(miss, n).c_str(),
                    percent(fa, n).c_str(), percent(conf, n).c_str(), seconds / (minutes * 60));
    }
    // Most shared voices have a single recording of a few seconds, which a long conversation
    // plays again and again: the same sentences, which a diarizer may tell apart as if they
    // were voices. The count again, apart for conversations where no voice's recordings were
    // played more than twice over.
    std::printf("\ncount by how often the most repeated voice's recordings were played: up to "
                "twice over / more\n%-7s | %4s %8s %8s %8s | %4s %8s %8s %8s\n",
                "class", "n", "count ok", "fewer", "more", "n", "count ok", "fewer", "more");
    for (const auto& k : classes) {
        double n[2] = {}, ok[2] = {}, fewer[2] = {}, more[2] = {};
        for (const auto& r : runs) {
            if (r.job.conversationClass != k || !r.error.empty())
                continue;
            const int at = r.replays > 2 ? 1 : 0;
            n[at] += 1;
            ok[at] += r.outcome.found == r.speakers;
            fewer[at] += r.outcome.found < r.speakers;
            more[at] += r.outcome.found > r.speakers;
        }
        if (n[0] + n[1] == 0)
            continue;
        std::printf("%-7s | %4.0f %8s %8s %8s | %4.0f %8s %8s %8s\n", k.c_str(), n[0],
                    percent(ok[0], n[0]).c_str(), percent(fewer[0], n[0]).c_str(),
                    percent(more[0], n[0]).c_str(), n[1], percent(ok[1], n[1]).c_str(),
                    percent(fewer[1], n[1]).c_str(), percent(more[1], n[1]).c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// Voice prints: people named once, then recognised

struct Tally {
    double right = 0, own = 0, wrong = 0, others = 0, allRight = 0, allOwn = 0;
};

void printPrints(const std::vector<Run>& runs, const std::vector<std::string>& classes,
                 std::size_t printer, const std::string& label) {
    std::vector<const Voiced*> voices;
    for (const auto& r : runs)
        for (const auto& v : r.voices)
            if (printer < v.prints.size() && !v.prints[printer].empty())
                voices.push_back(&v);
    auto printOf = [&](const Voiced* v) -> const std::vector<float>& { return v->prints[printer]; };
    std::stable_sort(voices.begin(), voices.end(),
                     [](const Voiced* a, const Voiced* b) { return a->order < b->order; });
    // Each person is named from the first voice that is mostly theirs and long enough to be
    // offered for naming.
    struct Named {
        int order = 0;
        std::vector<float> print;
        std::int64_t id = 0;
    };
    std::map<std::string, Named> named;
    std::map<std::int64_t, std::string> byId;
    for (const auto* v : voices)
        if (!v->person.empty() && v->share >= 0.5 && v->seconds >= SpeakerRules::minEnrollSeconds &&
            !named.count(v->person)) {
            const auto id = static_cast<std::int64_t>(named.size() + 1);
            named[v->person] = {v->order, printOf(v), id};
            byId[id] = v->person;
        }
    std::map<std::string, Tally> byClass;
    Tally total;
    // Named once, each pair's similarity: whether another threshold would do better.
    std::vector<std::pair<float, bool>> pairs;
    for (const auto* v : voices) {
        if (v->seconds < SpeakerRules::minIdentifySeconds)
            continue;
        const bool mostlyOne = !v->person.empty() && v->share >= 0.5;
        for (auto* t : {&byClass[v->conversationClass], &total}) {
            // Named once: each person alone against the voices after their naming.
            for (const auto& [person, n] : named) {
                if (v->order <= n.order)
                    continue;
                if (t == &total)
                    pairs.emplace_back(VoicePrint::cosine(printOf(v), n.print),
                                       mostlyOne && v->person == person);
                const bool match =
                    SpeakerMatcher::identify(printOf(v), v->seconds, {{n.id, n.print}}).has_value();
                if (mostlyOne && v->person == person) {
                    t->own += 1;
                    t->right += match;
                } else {
                    t->others += 1;
                    t->wrong += match;
                }
            }
            // All named: everybody named before this conversation.
            std::vector<SpeakerMatcher::Candidate> candidates;
            for (const auto& [person, n] : named)
                if (n.order < v->order)
                    candidates.push_back({n.id, n.print});
            if (mostlyOne && named.count(v->person) && named[v->person].order < v->order) {
                t->allOwn += 1;
                const auto m = SpeakerMatcher::identify(printOf(v), v->seconds, candidates);
                t->allRight += m && byId[m->personID] == v->person;
            }
        }
    }
    std::printf("\nvoice prints (%s): %zu people named once (from >= %.0f s of a voice mostly "
                "theirs); later voices of >= %.0f s, with the product's matcher and rules\n",
                label.c_str(), named.size(), SpeakerRules::minEnrollSeconds,
                SpeakerRules::minIdentifySeconds);
    std::printf("%-7s | %8s %6s | %8s %7s | %10s %6s\n", "heard in", "right", "of", "wrong", "of",
                "all named", "of");
    auto row = [](const std::string& name, const Tally& t) {
        std::printf("%-8s| %8s %6.0f | %8s %7.0f | %10s %6.0f\n", name.c_str(),
                    percent(t.right, t.own).c_str(), t.own, percent(t.wrong, t.others).c_str(),
                    t.others, percent(t.allRight, t.allOwn).c_str(), t.allOwn);
    };
    for (const auto& k : classes)
        if (byClass.count(k))
            row(k, byClass[k]);
    row("all", total);
    std::printf("named once, were the threshold (right / wrong):");
    for (int k = 0; k <= 12; ++k) {
        const float threshold = 0.6f + 0.02f * static_cast<float>(k);
        double right = 0, own = 0, wrong = 0, others = 0;
        for (const auto& [similarity, same] : pairs) {
            (same ? own : others) += 1;
            (same ? right : wrong) += similarity >= threshold;
        }
        std::printf("%s %.2f %s/%s", k % 4 == 0 ? "\n " : "", threshold,
                    percent(right, own).c_str(), percent(wrong, others).c_str());
    }
    std::printf("\n");
    // Across the classes: a person named from any voice of theirs that could be offered for
    // naming, against every later voice.
    std::map<std::pair<std::string, std::string>, Tally> across;
    Tally band[2][2];  // named narrow?, heard narrow?
    for (const auto* a : voices) {
        if (a->person.empty() || a->share < 0.5 || a->seconds < SpeakerRules::minEnrollSeconds)
            continue;
        for (const auto* b : voices) {
            if (b->order <= a->order || b->seconds < SpeakerRules::minIdentifySeconds)
                continue;
            const bool match =
                SpeakerMatcher::identify(printOf(b), b->seconds, {{1, printOf(a)}}).has_value();
            const bool same = b->person == a->person && b->share >= 0.5;
            for (auto* t : {&across[{a->conversationClass, b->conversationClass}],
                            &band[a->narrow][b->narrow]}) {
                if (same) {
                    t->own += 1;
                    t->right += match;
                } else {
                    t->others += 1;
                    t->wrong += match;
                }
            }
        }
    }
    std::printf("named from any of their voices (rows), heard later (columns): right %% of the "
                "person's voices / wrong %% of others' voices\n%-8s",
                "");
    for (const auto& k : classes)
        std::printf(" %15s", k.c_str());
    std::printf("\n");
    for (const auto& from : classes) {
        std::printf("%-8s", from.c_str());
        for (const auto& to : classes) {
            const auto& t = across[{from, to}];
            std::printf(" %7s/%7s", percent(t.right, t.own).c_str(),
                        percent(t.wrong, t.others).c_str());
        }
        std::printf("\n");
    }
    const char* bands[] = {"wide", "narrow"};
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
            std::printf("  named %-6s → heard %-6s right %s of %.0f, wrong %s of %.0f\n", bands[a],
                        bands[b], percent(band[a][b].right, band[a][b].own).c_str(), band[a][b].own,
                        percent(band[a][b].wrong, band[a][b].others).c_str(), band[a][b].others);
}

bool wanted(const Options& o, const std::string& k) {
    return std::find(o.classes.begin(), o.classes.end(), k) != o.classes.end();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.voices = evaluation::defaultVoicesFolder();
    std::vector<float> offsets;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&] { return evaluation::optionValue(i, argc, argv); };
        if (a == "--voices")
            options.voices = value();
        else if (a == "--conversations")
            options.conversations = std::max(0, std::stoi(value()));
        else if (a == "--seed")
            options.seed = std::stoull(value());
        else if (a == "--classes")
            options.classes = evaluation::splitList(value());
        else if (a == "--threads")
            options.threads = std::max(1, std::stoi(value()));
        else if (a == "--fresh")
            options.fresh = true;
        else if (a == "--verbose")
            options.verbose = true;
        else if (a == "--speakers") {
            const auto which = value();
            if (which != "final" && which != "dev" && which != "heldout" && which != "unseen") {
                std::fprintf(stderr, "--speakers is final, dev, heldout or unseen\n");
                return 2;
            }
            options.speakers = which;
        }
        else if (a == "--set") {
            if (!evaluation::setDiarizerOption(options.diarizer, value()))
                return 2;
        } else if (a == "--print-model") {
            const std::filesystem::path file = value();
            options.printers.push_back({file.filename().string(), readPrinterModel(file)});
        } else if (a == "--print-offsets") {
            for (const auto& k : evaluation::splitList(value()))
                offsets.push_back(std::stof(k));
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (options.printers.empty())
        options.printers.push_back({"shipped model", VoicePrinterModel::trained()});
    if (!offsets.empty()) {
        std::vector<Printer> each;
        for (const auto& printer : options.printers)
            for (float k : offsets) {
                auto model = printer.model;
                model.offset = k;
                each.push_back({printer.label + ", offset " + std::to_string(k), model});
            }
        options.printers = each;
    }
    for (const auto& k : options.classes)
        if (!wanted(Options{}, k)) {
            std::fprintf(stderr, "unknown class %s\n", k.c_str());
            return 2;
        }
    if (!std::filesystem::exists(options.voices / "manifest.tsv")) {
        std::printf("SKIPPED: no shared voices at %s (the LibriSpeech samples are kept beside "
                    "the project, never in it)\n",
                    options.voices.string().c_str());
        return 0;
    }
    if (!testing::ffmpegAvailable()) {
        std::printf("SKIPPED: the ffmpeg program is missing (scripts/setup installs it)\n");
        return 0;
    }
    // The diarizer and the room echo plan transforms on several threads at once.
    fftwf_make_planner_thread_safe();
    const auto shared = evaluation::readVoices(options.voices);
    std::vector<Voice> heard = options.speakers == "dev"       ? shared.dev
                               : options.speakers == "heldout" ? shared.heldOut
                                                               : shared.final;
    if (options.speakers == "unseen") {
        // As the voice printer's training holds speakers back: those of many recordings and
        // every fifth by id.
        heard.clear();
        for (const auto* half : {&shared.dev, &shared.heldOut})
            for (const auto& v : *half)
                if (v.many || std::stol(v.id) % 5 == 0)
                    heard.push_back(v);
    }
    if (options.fresh) {
        const auto many =
            std::count_if(heard.begin(), heard.end(), [](const Voice& v) { return v.many; });
        if (many < 2) {
            std::fprintf(stderr,
                         "--fresh needs two or more voices of many recordings, and these "
                         "speakers have %zu\n",
                         static_cast<std::size_t>(many));
            return 2;
        }
    }
    std::size_t women = 0;
    for (const auto& v : heard)
        women += v.gender == 'F';
    std::printf("%s: %zu (%zu women, %zu men); seed %llu; %d thread(s)\n",
                options.speakers == "dev"      ? "dev speakers (trained on, settings chosen by)"
                : options.speakers == "heldout" ? "held-out speakers (not final)"
                : options.speakers == "unseen" ? "speakers the voice printer never heard"
                                               : "final speakers (none trained on or set by)",
                heard.size(), women, heard.size() - women,
                static_cast<unsigned long long>(options.seed), options.threads);
    testing::TempDir dir{"quillmere-diarizer-conditions"};
    evaluation::SoundCache cache;

    // Interleaved by class, so that people are named and heard again across the classes.
    std::vector<Job> jobs;
    std::vector<std::string> classes;
    for (const auto& k : conversationClasses)
        if (wanted(options, k))
            classes.push_back(k);
    for (int i = 0; i < options.conversations; ++i)
        for (std::size_t k = 0; k < classes.size(); ++k) {
            if (classes[k] == "long" && i >= std::max(1, options.conversations / 4))
                continue;
            Job job;
            job.conversationClass = classes[k];
            job.name = classes[k] + "-" + std::to_string(i + 1);
            job.seed = options.seed * 1000003 + k * 10007 + static_cast<std::uint64_t>(i);
            job.order = static_cast<int>(jobs.size());
            job.fresh = options.fresh;
            jobs.push_back(job);
        }
    // The long ones first, so that they do not keep the last threads busy alone.
    std::vector<std::size_t> byLength(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i)
        byLength[i] = i;
    std::stable_partition(byLength.begin(), byLength.end(),
                          [&](std::size_t i) { return jobs[i].conversationClass == "long"; });
    std::vector<Run> runs(jobs.size());
    const auto started = std::chrono::steady_clock::now();
    inParallel(jobs.size(), options.threads, [&](std::size_t i) {
        const auto& job = jobs[byLength[i]];
        runs[byLength[i]] = runJob(job, heard, cache, options, dir.path(),
                                   options.threads == 1 && job.conversationClass == "long");
    });
    if (!jobs.empty()) {
        double audio = 0;
        for (const auto& r : runs)
            audio += r.duration;
        std::printf(
            "\n== %zu conversations, %.1f min, in %.0f s ==", jobs.size(), audio / 60,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        std::printf(
            "\ncount: found as many speakers as took part, or fewer, or more; DER without a "
            "collar, its mean and median over the class, the parts' means; RTF with %d "
            "conversations diarized at once\n",
            options.threads);
        printTable(runs, classes);
        for (const auto& r : runs)
            if (r.peakMB >= 0)
                std::printf("one thread, %s (%.1f min): RTF %.4f, peak memory added %.0f MB\n",
                            r.job.name.c_str(), r.duration / 60, r.seconds / r.duration, r.peakMB);
        for (std::size_t p = 0; p < options.printers.size(); ++p)
            printPrints(runs, classes, p, options.printers[p].label);
    }

    if (wanted(options, "nospeech")) {
        // Nobody speaks: every speaker found is one too many.
        const auto& kinds = testing::allNoSpeech();
        std::vector<std::size_t> found(kinds.size());
        inParallel(kinds.size(), options.threads, [&](std::size_t i) {
            const auto sound = testing::noSpeech(kinds[i], 300, options.seed + i);
            const auto result = ClassicDiarizer(options.diarizer).process(sound, {});
            std::set<std::string> names;
            for (const auto& s : result.segments)
                names.insert(s.speaker);
            found[i] = names.size();
        });
        std::printf("\nfiles without speech (5 min each): speakers found (should be 0)\n");
        for (std::size_t i = 0; i < kinds.size(); ++i)
            std::printf("  %-22s %zu\n", testing::name(kinds[i]), found[i]);
    }

    if (wanted(options, "hour")) {
        // An hour of eight of the final voices, the five of many recordings among them, alone
        // on one thread: its real-time factor and the memory it adds.
        std::vector<const Voice*> pool;
        for (const auto& v : heard)
            pool.push_back(&v);
        std::stable_partition(pool.begin(), pool.end(), [](const Voice* v) { return v->many; });
        Random random(options.seed + 8);
        const auto many = static_cast<std::size_t>(
            std::count_if(pool.begin(), pool.end(), [](const Voice* v) { return v->many; }));
        std::vector<const Voice*> chosen(pool.begin(),
                                         pool.begin() + static_cast<std::ptrdiff_t>(many));
        std::vector<const Voice*> rest(pool.begin() + static_cast<std::ptrdiff_t>(many),
                                       pool.end());
        for (const auto* v : evaluation::choose(rest, 8 - std::min<std::size_t>(many, 8), random,
                                                evaluation::Genders::any))
            chosen.push_back(v);
        const auto hour = evaluation::converse("hour-8", chosen, 3600, cache, random);
        ClassicDiarizer diarizer(options.diarizer);
        malloc_trim(0);
        const double before = bench::statusMegabytes("VmRSS");
        bench::resetPeakMemory();
        const auto start = std::chrono::steady_clock::now();
        const auto result = diarizer.process(hour.samples, {});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double peak = bench::statusMegabytes("VmHWM") - before;
        const auto outcome = evaluation::score(hour, result);
        std::printf("\nan hour of eight voices (clean, one thread): found %d, DER %.1f %% "
                    "(miss %.1f, FA %.1f, conf %.1f); RTF %.4f, peak memory added %.0f MB\n",
                    outcome.found, 100 * outcome.plain.der(),
                    100 * outcome.plain.missed / std::max(outcome.plain.scored, 1.0),
                    100 * outcome.plain.falseAlarm / std::max(outcome.plain.scored, 1.0),
                    100 * outcome.plain.confusion / std::max(outcome.plain.scored, 1.0),
                    seconds / hour.duration(), peak);
    }
    std::printf("process peak resident memory: %.0f MB\n", bench::statusMegabytes("VmHWM"));
    return 0;
}
