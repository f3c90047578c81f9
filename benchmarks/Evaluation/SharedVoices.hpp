#pragma once

// The shared LibriSpeech voices beside the project, split by speaker in two halves: "dev", the
// half the diarizer's background model is trained and its rules set on, and "held-out", never
// used for either. Every other speaker in id order goes to each half; the ten speakers with ten
// recordings (over a minute each) are split the same way, apart from the rest. Of the held-out
// half, the speakers the voice printer was never trained on either form the "final" set: only
// the conditions evaluation hears them, so that no setting of anything is ever chosen by them.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "Support/SoundConditions.hpp"

namespace quillmere::evaluation {

struct Voice {
    std::string id;
    char gender = '?';
    bool many = false;  // one of the speakers with ten recordings
    std::vector<std::filesystem::path> files;
    double seconds = 0;
};

struct Voices {
    /// `heldOut` leaves out the final speakers, which only `final` holds.
    std::vector<Voice> dev, heldOut, final;
};

/// The final speakers by id: the held-out half's speakers that the voice printer's training
/// also leaves out (its speakers of many recordings and every fifth by id). Fixed here, so that
/// a later change of either split cannot bring them into training or into the choice of a
/// setting: both trainers and every other evaluation leave them out.
inline const std::set<std::string>& finalSpeakers() {
    static const std::set<std::string> ids{
        "1355", "150",  "1998", "200",  "2414", "2910", "3005", "3240", "3331", "3830",
        "4160", "4340", "445",  "460",  "4680", "4830", "533",  "6000", "625",  "6415",
        "6925", "7190", "730",  "7505", "7780", "8465", "8580", "8770"};
    return ids;
}

/// Where the voices are unless told otherwise: "shared/data/voices/librispeech" beside the
/// project's folder or beside one of its parents (a checkout may sit a level deeper).
inline std::filesystem::path defaultVoicesFolder() {
    const std::filesystem::path inside = std::filesystem::path("shared") / "data" / "voices" /
                                         "librispeech";
    auto folder = std::filesystem::path(QUILLMERE_SOURCE_DIR).lexically_normal();
    for (auto at = folder; at.has_relative_path(); at = at.parent_path())
        if (std::filesystem::exists(at.parent_path() / inside / "manifest.tsv"))
            return at.parent_path() / inside;
    return folder.parent_path() / inside;
}

inline Voices readVoices(const std::filesystem::path& folder) {
    std::ifstream manifest(folder / "manifest.tsv");
    std::string line;
    std::getline(manifest, line);  // the heading
    std::map<std::string, Voice> byId;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        std::string file, speaker, gender, seconds;
        if (!std::getline(fields, file, '\t') || !std::getline(fields, speaker, '\t') ||
            !std::getline(fields, gender, '\t') || !std::getline(fields, seconds, '\t'))
            continue;
        auto& v = byId[speaker];
        v.id = speaker;
        v.gender = gender.empty() ? '?' : gender[0];
        v.many = v.many || file.rfind("test-other/", 0) == 0;
        v.files.push_back(folder / file);
        v.seconds += std::stod(seconds);
    }
    Voices voices;
    std::size_t few = 0, many = 0;
    for (auto& [id, v] : byId) {
        std::sort(v.files.begin(), v.files.end());
        auto& n = v.many ? many : few;
        if (n++ % 2 == 0)
            voices.dev.push_back(v);
        else
            (finalSpeakers().count(id) ? voices.final : voices.heldOut).push_back(v);
    }
    return voices;
}

/// A file's sound with its silence trimmed off both ends (10 ms frames more than 40 dB below its
/// loud frames), so that every sample of a turn made from it lies inside the turn's speech.
inline std::vector<float> trimmedSound(const std::filesystem::path& file) {
    auto s = SpeechAudio(file).readAll();
    const std::size_t hop = 160;
    std::vector<double> energy;
    for (std::size_t i = 0; i + hop <= s.size(); i += hop) {
        double e = 0;
        for (std::size_t k = 0; k < hop; ++k)
            e += static_cast<double>(s[i + k]) * s[i + k];
        energy.push_back(e / hop);
    }
    if (energy.empty())
        return s;
    auto sorted = energy;
    std::sort(sorted.begin(), sorted.end());
    const double floor = std::max(sorted[sorted.size() * 95 / 100] * 1e-4, 1e-9);
    std::size_t first = 0, last = energy.size();
    while (first < last && energy[first] < floor)
        ++first;
    while (last > first && energy[last - 1] < floor)
        --last;
    return {s.begin() + static_cast<std::ptrdiff_t>(first * hop),
            s.begin() + static_cast<std::ptrdiff_t>(last * hop)};
}

/// Pink noise (Paul Kellet's filter over white noise) of unit power.
inline std::vector<float> pinkNoise(std::size_t n, std::uint64_t seed) {
    return testing::noise(testing::Noise::pink, n, seed);
}

}  // namespace quillmere::evaluation
