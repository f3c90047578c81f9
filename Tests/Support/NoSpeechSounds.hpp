#pragma once

// Recordings in which nobody speaks, as a microphone left on hears them: music-like sound
// (chords whose notes change, a melody, drums), the noises of a room and a line, hiss and
// silence. A diarizer should find no speaker in any of them.

#include <cstdint>
#include <string>
#include <vector>

#include "Support/SoundConditions.hpp"

namespace quillmere::testing {

enum class NoSpeech {
    chords,  // piano-like chords of three or four notes, a new chord every 0.5–2 s
    melody,  // a plucked melody with a bass line under it
    drums,   // kick, snare and hi-hat in a steady beat with fills
    band,    // chords, melody and drums together
    pink,    // and the other steady noises, at an ordinary level
    brown,
    white,
    hum,
    fan,
    hiss,     // a quiet line's hiss
    silence,  // digital silence with a little dither
};
const char* name(NoSpeech kind);
/// Every kind, in the order above.
const std::vector<NoSpeech>& allNoSpeech();
/// `seconds` of `kind` at 16 kHz, the same for the same seed.
Sound noSpeech(NoSpeech kind, double seconds, std::uint64_t seed);

}  // namespace quillmere::testing
