#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "QuillmereCore/Records/TimeRange.hpp"

namespace quillmere::testing {

/// 16 kHz mono sound.
using Sound = std::vector<float>;

/// A file's sound as the speech engines hear it, its silence trimmed off both ends (samples up
/// to a small level).
Sound trimmedSound(const std::filesystem::path& file);

/// The spoken channel names of the alsa-utils test sounds ("Front left", "Rear right", …): a
/// real speaker other than the one of the whisper.cpp sample, eight clips of about a second,
/// in name order. Empty when the package is not installed.
std::vector<std::filesystem::path> alsaVoiceClips();

/// What a test of the fresh machine's real voices needs and this machine lacks, in a few words
/// ("" when nothing is missing): the whisper.cpp sample, the alsa-utils test sounds and, when
/// `speechTools`, espeak-ng and sox.
std::string missingRealVoices(bool speechTools);

/// In a fixture's SetUp: skips the running test when `missingRealVoices` names something, and
/// fails it on CI instead (CI=true), where scripts/setup installs them all. The caller goes on
/// only while the test is neither skipped nor failed.
void requireRealVoices(bool speechTools);

/// A recording put together turn by turn, with where each turn's sound is and whose it is.
struct Recording {
    Sound samples;
    std::vector<TimeRange> turns;
    std::vector<int> who;

    /// Appends `pauseBefore` seconds of silence, then the sound as a turn of `speaker`.
    void add(const Sound& sound, int speaker, double pauseBefore);
    /// Writes it as a 16 kHz WAV file, with a second of silence at the end.
    void write(const std::filesystem::path& wav) const;
};

/// The sound with its level swung slowly between −12 dB and 0 dB, as a speaker moving about a
/// laptop's microphone.
Sound withGainRamps(const Sound& sound);

/// Runs sox with these arguments; throws std::runtime_error when it fails.
void sox(const std::vector<std::string>& arguments);

}  // namespace quillmere::testing
