#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "QuillmereCore/Records/TimeRange.hpp"

namespace quillmere::testing {

/// One spoken turn of a generated scene: a pause, then `text` in an espeak-ng voice.
struct SceneTurn {
    double pauseBefore = 1.0;
    std::string text;
    std::string voice = "en";
    int wordsPerMinute = 160;
};

/// A generated 16 kHz mono WAV file of turns, with where each turn's sound really is (its
/// clip trimmed to the first and last sample above a small level).
struct Scene {
    std::filesystem::path wav;
    std::vector<TimeRange> speech;  // one per turn
    double duration = 0;
};

/// Speaks every turn (espeak-ng and sox must be present) and writes the scene to `wav`, with
/// `trailingSilence` seconds after the last turn.
Scene makeScene(const std::filesystem::path& wav, const std::vector<SceneTurn>& turns,
                double trailingSilence = 1.0);

}  // namespace quillmere::testing
