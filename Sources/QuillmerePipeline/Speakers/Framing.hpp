#pragma once

#include <cstddef>

#include "QuillmerePipeline/Engines/SpeechAudio.hpp"

/// The frame grid every part of the speaker work shares: 25 ms frames every 10 ms of 16 kHz
/// sound, each described by 19 cepstral coefficients.
namespace quillmere::diarization {

/// Frames this far apart (100 ms) hold different sounds of speech, but mostly one note of music.
constexpr std::size_t fluxLag = 10;

constexpr int frameSamples = 400;  // 25 ms
constexpr int hopSamples = 160;    // 10 ms
constexpr double framesPerSecond = SpeechAudio::sampleRate / static_cast<double>(hopSamples);
/// Coefficients per frame (the first, loudness, left out).
constexpr std::size_t dimension = 19;
/// Fewer voiced frames than this say little about a voice's pitch.
constexpr double minimumPitchFrames = 20;
/// Fewer frames than this give no usable covariance of 19 coefficients.
constexpr double minimumFrames = 40;

}  // namespace quillmere::diarization
