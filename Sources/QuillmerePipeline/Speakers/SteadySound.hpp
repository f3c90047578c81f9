#pragma once

#include <map>
#include <set>

#include "QuillmerePipeline/Speakers/Moments.hpp"

namespace quillmere::diarization {

/// Whether frames sound like a voice. Speech rises and falls by tens of decibels from syllable
/// to syllable and pause to pause; what the detector keeps of steady noise (a fan, a hiss, a
/// hum, a tone) stays within a few. Measured on the frames kept here, the spread of their log
/// power: 60 s of pink noise alone 0.53 (2.3 dB), clusters of the noise between turns 0.21 to
/// 0.53; the 102 voices of twenty of the evaluation's conversations, clean and under pink noise
/// 20 dB below them, 1.08 (4.7 dB) and more. The line lies between the two, at 0.75 (3.3 dB),
/// for sound that is also mostly without a pitch: a voice recorded through a compressor keeps a
/// level nearly as steady as noise (one of the shared voices, 2.3 dB), but a period in nearly
/// every frame, where pink noise shows one in under half (0.44 to 0.48 of its frames; voices
/// 0.51 and more under noise, 0.6 and more clean). A voice also has a pitch that moves: one
/// held for a whole cluster is a tone. And music holds its sound for a note: frames 100 ms apart
/// differ far less than the group's frames do over all, where speech has moved on to another
/// sound (see `heldSound`).
bool voiced(const Moments& m);

/// A group whose frames `fluxLag` apart lie closer than this share of twice its variance (the
/// mean squared distance of unrelated frames) holds its sounds as music does. Measured on
/// groups of the shared voices' dev half: speech 0.75 and more clean, under pink noise 10 dB
/// below it and through a telephone line, 0.59 in a room ringing for 0.7 s; chords, melodies and
/// a band of generated instruments 0.23 to 0.42 in the groups that hold most of their sound;
/// pink noise 1.0.
constexpr double heldSound = 0.45;

/// A group with less sound than this is judged by the groups it is most like.
constexpr double fewSecondsOfSound = 10;

/// Between the notes of music, and where a noise changes, the clustering leaves groups of a few
/// seconds that hold too little of either to be judged alone. Each group of `groups` with less
/// than `fewSecondsOfSound` that is nearer (by the distance of their Gaussians, pitch weighed by
/// `pitchWeight`) to one of the `noise` groups than to any group of more sound that is a voice
/// joins `noise`; without such voices (music alone) every one does.
void joinNoiseLike(const std::map<int, Moments>& groups, std::set<int>& noise,
                   double pitchWeight);

}  // namespace quillmere::diarization
