#pragma once

// The ways real recordings differ from clean speech, made from 16 kHz mono sound: noise of
// several kinds at a chosen signal-to-noise ratio, the band a line or a headset passes, room
// echo of a chosen decay time, level changes and lossy codecs. The diarizer's tests and its
// evaluation degrade their conversations with these.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillmere::testing {

using Sound = std::vector<float>;

constexpr double soundRate = 16000;

/// Steady noises, each of unit power and the same for the same seed.
enum class Noise { white, pink, brown, hum50, hum60, fan };
const char* name(Noise noise);
/// `count` samples of `noise`. The hums are the mains frequency with its odd and even
/// harmonics up to 1 kHz, slowly wavering; the fan is brown noise with a broad hump around a
/// few hundred hertz and a blade tone that wanders.
Sound noise(Noise noise, std::size_t count, std::uint64_t seed);

/// Mean power of the samples (0 for none).
double power(const Sound& sound);
/// `speech` with `noise` added (repeated when shorter) at `snr` dB below `speechPower`: the
/// noise is scaled so that its mean power is `speechPower` / 10^(snr / 10).
Sound withNoise(const Sound& speech, double speechPower, const Sound& noise, double snr);

/// Fourth-order Butterworth filters (two biquads), for 16 kHz sound.
Sound highPass(const Sound& sound, double hz);
Sound lowPass(const Sound& sound, double hz);

/// The impulse response of a room whose echo decays by 60 dB in `rt60` seconds: the direct
/// sound, then exponentially decaying noise from 3 ms on, of unit energy.
Sound roomImpulse(double rt60, std::uint64_t seed);
/// `sound` heard through `impulse` (a convolution by FFT), cut to the length of `sound`.
Sound reverberated(const Sound& sound, const Sound& impulse);

/// `sound` with its level changed by `decibels(seconds)` at each sample.
Sound withLevel(const Sound& sound, const std::function<double(double)>& decibels);

/// Lossy formats a recording may have passed through.
enum class Codec { mulaw, alaw, gsm, aac, opus };
const char* name(Codec codec);
/// Whether `codec` keeps only the telephone's 8 kHz sampling.
bool narrowband(Codec codec);
/// Whether the ffmpeg program can be run here.
bool ffmpegAvailable();
/// `sound` encoded with `codec` by the ffmpeg program and decoded again to 16 kHz, as long as
/// it was. `kilobits` is the rate for AAC and Opus (the G.711 laws and GSM have their own).
/// Uses a file pair in `scratch` named after `tag`, removed afterwards. Throws
/// std::runtime_error when ffmpeg fails.
Sound throughCodec(const Sound& sound, Codec codec, int kilobits,
                   const std::filesystem::path& scratch, const std::string& tag);

/// A 16-bit mono WAV file at 16 kHz (values beyond ±1 clipped). Throws std::runtime_error when
/// it cannot be written.
void writeSpeechWav(const std::filesystem::path& file, const Sound& sound);

}  // namespace quillmere::testing
