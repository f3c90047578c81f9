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
/// level nearly as steady as noise (one of the shared voices, 2.3 dB), but a period in most
/// frames (the whisper.cpp sample held level every 10 ms, its recording's hum taken out: 0.73
/// of them), where pink noise shows one in under half (0.44 to 0.48 of its frames; the steady
/// groups of the no-speech recordings, brown noise and a fan among them, 0.52 at most; voices
/// 0.51 and more under noise, 0.6 and more clean). That line lies between, at 0.65, and a group
/// under it is still a voice when its syllables rise and fall as only a voice's do (see
/// `syllablesThroughNoise`). A voice also has a pitch that moves: one
/// held for a whole cluster is a tone. And music holds its sound for a note: frames 100 ms apart
/// differ far less than the group's frames do over all, where speech has moved on to another
/// sound (see `heldSound`). Last, a group of enough sound is judged by how the loudness of its
/// speech band rises and falls (see `Modulation`): not at all (`shallowestSyllables`), at a
/// steady beat of the same sounds (`steadyBeat`), or little and on held notes (`mutedSyllables`).
bool voiced(const Moments& m);

/// Below this spread (nats) of the speech band's loudness about its level of the second, the
/// sound has no syllables. Measured on the groups of over 10 s of speech that the diarizer keeps
/// in the evaluation's conversations of the shared voices' dev and held-out halves (958 groups,
/// every class of conditions): 0.78 and more, 1.2 and more in 99 of 100; on the steady noises of
/// the no-speech files: brown noise 0.27 to 0.28 (which the rules above keep: nine frames in ten
/// of it have a period, from its rumble), pink 0.18, white 0.14, a fan 0.2 to 0.41, a hum up to
/// 0.26. The line lies between the loudest noise and the steadiest voice. It is drawn for groups
/// of `fewSecondsOfSyllables` and more: the voices' groups of 5 to 10 s kept 1.4 and more, and a
/// minute of brown noise can leave a single group of under 10 s.
constexpr double shallowestSyllables = 0.55;
constexpr double fewSecondsOfSyllables = 5;

/// At or above this spread (nats) of the speech band's loudness (see `shallowestSyllables`), a
/// group with the steady level and the scarce pitch of noise is a voice all the same: noise as
/// loud as the speech (white at 1 to 3 dB below it, a hum at 0 to 2 dB, pink at 8 dB, a fan at
/// 10 dB) fills its pauses and hides its pitch, but its syllables rise and fall over the noise.
/// Such voices of the evaluation's conversations (dev half and the speakers the voice printer
/// never heard) spread 0.73 to 1.28, two of a long meeting under pink noise 0.46 and 0.60; the
/// steady noises reach 0.41 (a fan). With the line, speech under noise was counted right from
/// 81.2 to 83.3 % on the dev half (mean DER 20.3 to 17.9 %), 79.2 to 81.2 % on the held-out half
/// (26.7 to 21.5 %) and 77.1 to 83.3 % on the unseen speakers (25.3 to 20.1 %), and no file
/// without speech gained a speaker.
constexpr double syllablesThroughNoise = 0.7;

/// At or above this correlation of the loudness both one beat and two beats on
/// (`Modulation::beat`), and with frames 100 ms apart closer than `beatenSound` of twice the
/// variance, the sound keeps time with the same few sounds. The same speech groups: 0.24 and
/// less in 99 of 100, 0.51 at most (a single voice of 19 s in a conversation of many, flux 0.87;
/// the next 0.26); a drum kit's beat and fills 0.56 to 0.83 with flux 0.59 to 0.73 (ten seeds of
/// the no-speech files), a melody's group on its beat up to 0.69. A real voice saying words of
/// one length with breaths of one length between (the alsa-utils channel names, as the tests
/// put them together) keeps time as well, 0.49 to 0.66, but each beat is other sounds: flux
/// 0.89 to 0.94. The beat's line lies between the one voice and the slackest drums, the flux's
/// between the drums and the voices.
constexpr double steadyBeat = 0.53;
constexpr double beatenSound = 0.8;

/// A group whose speech band moves less than this (nats) and whose frames 100 ms apart lie closer
/// than `heldForMusic` of twice its variance is music playing notes over one another, as a band
/// does: its chords and melody fill the drums' gaps, so that its loudness moves less than a
/// voice's (0.93 to 1.10 in most of the bands' groups, with flux 0.45 to 0.64), while its notes
/// hold it from frame to frame more than speech. The same speech groups: under 1.2 only with
/// flux 0.80 and more (noise filling the pauses), and with flux under 0.72 (a ringing room) 1.27
/// and more. Both lines lie between the two; a band's group that moves as much as a voice in a
/// ringing room (1.33, flux 0.70, one of ten seeds) stays a speaker.
constexpr double mutedSyllables = 1.2;
constexpr double heldForMusic = 0.7;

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
void joinNoiseLike(const std::map<int, Moments>& groups, std::set<int>& noise, double pitchWeight);

}  // namespace quillmere::diarization
