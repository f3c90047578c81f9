#pragma once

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
/// held for a whole cluster is a tone.
bool voiced(const Moments& m);

}  // namespace quillmere::diarization
