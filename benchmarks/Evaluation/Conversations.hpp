#pragma once

// Conversations put together from the shared voices, with where each voice really speaks, and
// what the diarizer's evaluations write of them and read from their command lines: the programs
// that judge the diarizer share these, so that their figures speak of conversations made the
// same way.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Evaluation/SharedVoices.hpp"
#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"

namespace quillmere::evaluation {

/// Every voice's recordings, trimmed and joined, read once.
class SoundCache {
public:
    const std::vector<float>& of(const Voice& v);

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<float>> sounds_;
};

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
    std::uint64_t next() { return engine_(); }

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
    /// How many times over the most repeated voice's recordings were played: above 1, some of
    /// its turns say again what it said before.
    double replays = 0;
    /// The voices heard: a voice chosen for a short conversation may get no turn at all.
    int speakers() const;
    double duration() const;
};

/// Speakers take turns of 1 to 20 s with pauses of 0 to 2 s, each turn from where the speaker's
/// last one ended in their recordings (from the start again when they run out).
Conversation converse(std::string name, const std::vector<const Voice*>& voices, double seconds,
                      SoundCache& cache, Random& random);

/// How the genders of the chosen voices are mixed.
enum class Genders { mixed, same, any };
/// `k` voices of `pool` chosen at random: with `mixed`, both genders among them when there are
/// two or more; with `same`, all of one gender (as far as the pool holds them).
std::vector<const Voice*> choose(const std::vector<const Voice*>& pool, std::size_t k,
                                 Random& random, Genders genders = Genders::mixed);

/// The mean power of the conversation's speech in `samples` (its turns only, not its pauses).
double speechPower(const Conversation& c, const std::vector<float>& samples);

/// A 16-bit mono WAV file at 16 kHz.
void writeWav(const std::vector<float>& samples, const std::filesystem::path& path);

/// The conversation's reference as RTTM, "<name>.rttm" in `dir`.
void writeTruth(const Conversation& c, const std::filesystem::path& dir);
/// What the diarizer found as RTTM.
void writeHypothesis(const Conversation& c, const DiarizationEngine::Result& result,
                     const std::filesystem::path& file);

/// The items of a comma-separated list, empty ones left out.
std::vector<std::string> splitList(const std::string& list);
/// The value after the option at `argv[at]`, moving `at` on to it; ends the program with a
/// message when there is none.
std::string optionValue(int& at, int argc, char** argv);

/// Sets a diarizer option by name from "name=value" (--set relevance=16), so that the figures
/// can be seen to follow it; false, with a message, for an option it does not know.
bool setDiarizerOption(ClassicDiarizer::Options& options, const std::string& setting);

}  // namespace quillmere::evaluation
