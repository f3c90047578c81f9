/*
 * Makes and degrades test sounds: seeded noises, mixing at a chosen signal-to-noise ratio,
 * filters, room echo, level changes and round trips through ffmpeg codecs. The noises leave
 * through one normaliser with a mean square of 1, and the mixer measures the noise it gets, so
 * levels follow from the requested ratio. Echo takes an impulse made separately and convolves it
 * block by block with FFTW. The codec path writes a WAV file, runs ffmpeg twice and reads raw
 * samples back at the input's length.
 */
#include "Support/SoundConditions.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <stdexcept>

#include "Support/SpeechFixtures.hpp"

namespace quillmere::testing {

namespace {

constexpr double pi = std::numbers::pi;

/// Uniform numbers in [-1, 1) that are the same on every machine (no library distribution).
class Uniform {
public:
    explicit Uniform(std::uint64_t seed) : engine_(seed) {}
    // The top 53 bits times 2^-52 give a number in [0, 2), and subtracting 1 centres it: 2^52
    // becomes exactly 0.
    double operator()() { return static_cast<double>(engine_() >> 11) * 0x1.0p-52 - 1; }

private:
    std::mt19937_64 engine_;
};

// Scales to a mean square of 1. The floor of 1e-20 keeps an all-zero input from dividing by zero,
// and an empty input stays empty.
Sound unitPower(std::vector<double> v) {
    double p = 0;
    for (double x : v)
        p += x * x;
    const double mean = p / static_cast<double>(std::max<std::size_t>(v.size(), 1));
    const double scale = 1 / std::sqrt(std::max(mean, 1e-20));
    Sound out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        out[i] = static_cast<float>(v[i] * scale);
    return out;
}

/// Paul Kellet's filter over white noise.
std::vector<double> pink(std::size_t n, Uniform& random) {
    std::vector<double> out(n);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (auto& v : out) {
        const double w = random();
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        // b6 still holds the previous sample's share here; it is renewed only after the sum, so
        // moving that line up would change the filter.
        v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
    }
    return out;
}

/// Integrated white noise, kept from drifting by a slight leak (a corner near 10 Hz).
std::vector<double> brown(std::size_t n, Uniform& random) {
    std::vector<double> out(n);
    double y = 0;
    for (auto& v : out) {
        // At 16 kHz the leak of 0.004 puts the corner at 0.004 * 16000 / (2 * pi), about 10 Hz.
        y = 0.996 * y + 0.05 * random();
        v = y;
    }
    return out;
}

std::vector<double> hum(std::size_t n, double mains, Uniform& random) {
    std::vector<double> out(n);
    double phase[20] = {};
    for (int k = 0; k < 20; ++k)
        phase[k] = pi * random();
    // The harmonics swell and fade by a tenth at one slow rate between 0.1 and 0.3 Hz, each from
    // its own phase.
    const double waver = 0.2 + 0.1 * random();
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / soundRate;
        double v = 0;
        // Harmonics stop at 1000 Hz: 20 of them for 50 Hz mains, 16 for 60 Hz. The bound of 20
        // also keeps the index inside the phase array.
        for (int k = 1; k * mains <= 1000 && k <= 20; ++k) {
            // A transformer's hum: the second harmonic strongest, the odd ones after it.
            const double weight = (k == 2 ? 1.0 : 0.6) / k;
            v += weight * (1 + 0.1 * std::sin(2 * pi * waver * t + phase[k - 1])) *
                 std::sin(2 * pi * mains * k * t + phase[k - 1]);
        }
        out[i] = v;
    }
    return out;
}

// A second-order filter in transposed direct form II. z1 and z2 carry its memory from call to
// call, so samples must come in order and each signal needs a fresh instance.
struct Biquad {
    double b0, b1, b2, a1, a2;
    double z1 = 0, z2 = 0;
    double operator()(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

/// One second-order section of a Butterworth filter (bilinear transform, cookbook form).
Biquad section(double hz, double q, bool high) {
    // The clamp keeps the corner above zero and below half the sample rate, where the formulas
    // still give a usable filter.
    const double w = 2 * pi * std::clamp(hz, 1.0, soundRate / 2 - 1) / soundRate;
    const double alpha = std::sin(w) / (2 * q), c = std::cos(w), a0 = 1 + alpha;
    const double b1 = high ? -(1 + c) : 1 - c;
    const double b0 = high ? (1 + c) / 2 : (1 - c) / 2;
    // Dividing by a0 here lets Biquad work without it; the third value repeats the first because
    // b2 equals b0 in both shapes.
    return {b0 / a0, b1 / a0, b0 / a0, -2 * c / a0, (1 - alpha) / a0};
}

// The two Q values are 1 / (2 cos(pi/8)) and 1 / (2 cos(3 pi/8)). Only this pair in series gives
// the flat fourth-order response.
Sound butterworth(const Sound& sound, double hz, bool high) {
    // The two sections of a fourth-order Butterworth filter.
    Biquad first = section(hz, 0.54119610, high), second = section(hz, 1.30656296, high);
    Sound out(sound.size());
    for (std::size_t i = 0; i < sound.size(); ++i)
        out[i] = static_cast<float>(second(first(sound[i])));
    return out;
}

// FFTW's planner is not thread-safe, so making and destroying plans both take this lock; executing
// a plan does not need it.
std::mutex plannerMutex;

struct FloatsFree {
    void operator()(float* p) const noexcept { fftwf_free(p); }
};
struct ComplexFree {
    void operator()(fftwf_complex* p) const noexcept { fftwf_free(p); }
};
struct PlanFree {
    void operator()(fftwf_plan_s* p) const noexcept {
        std::lock_guard lock(plannerMutex);
        fftwf_destroy_plan(p);
    }
};
using Plan = std::unique_ptr<fftwf_plan_s, PlanFree>;

}  // namespace

const char* name(Noise noise) {
    switch (noise) {
    case Noise::white:
        return "white";
    case Noise::pink:
        return "pink";
    case Noise::brown:
        return "brown";
    case Noise::hum50:
        return "hum 50 Hz";
    case Noise::hum60:
        return "hum 60 Hz";
    case Noise::fan:
        return "fan";
    }
    return "?";
}

// The result depends only on kind, count and seed. The order of the random draws is part of that:
// swapping two of them changes the sound for a given seed.
Sound noise(Noise kind, std::size_t count, std::uint64_t seed) {
    Uniform random(seed);
    switch (kind) {
    case Noise::white: {
        std::vector<double> v(count);
        for (auto& x : v)
            x = random();
        return unitPower(std::move(v));
    }
    case Noise::pink:
        return unitPower(pink(count, random));
    case Noise::brown:
        return unitPower(brown(count, random));
    case Noise::hum50:
        return unitPower(hum(count, 50, random));
    case Noise::hum60:
        return unitPower(hum(count, 60, random));
    case Noise::fan: {
        // Air through a fan: pink noise with a broad resonance, and the blades' tone that
        // wanders a little as the motor's speed does.
        auto air = pink(count, random);
        // The resonance lies between 200 and 500 Hz, and the blade tone below between 80 and 160
        // Hz.
        const double centre = 200 + 300 * (random() + 1) / 2;
        Biquad body = section(centre, 0.7, false);
        Biquad cut = section(60, 0.7, true);
        const double blade = 80 + 80 * (random() + 1) / 2;
        double phase = 0;
        std::vector<double> v(count);
        for (std::size_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / soundRate;
            // The phase is summed step by step because the frequency moves by 1% either way;
            // multiplying the changing frequency by t would make the pitch swings grow with time.
            phase += 2 * pi * blade * (1 + 0.01 * std::sin(2 * pi * 0.3 * t)) / soundRate;
            v[i] = cut(body(air[i]) + 0.3 * air[i]) + 0.15 * std::sin(phase);
        }
        return unitPower(std::move(v));
    }
    }
    return Sound(count, 0.0f);
}

// Mean square, summed in double so that long sounds keep their precision; 0 for an empty sound.
double power(const Sound& sound) {
    double s = 0;
    for (float v : sound)
        s += static_cast<double>(v) * v;
    return sound.empty() ? 0 : s / static_cast<double>(sound.size());
}

Sound withNoise(const Sound& speech, double speechPower, const Sound& noise, double snr) {
    if (noise.empty())
        return speech;
    // With speech power 0.01, a ratio of 20 dB and noise of power 1, the noise power becomes 0.01
    // / 100 = 0.0001 and the gain 0.01.
    const double gain =
        std::sqrt(speechPower / std::pow(10.0, snr / 10) / std::max(power(noise), 1e-20));
    Sound out(speech.size());
    // Noise shorter than the speech starts over from its beginning. The sum is not clipped here.
    for (std::size_t i = 0; i < speech.size(); ++i)
        out[i] = static_cast<float>(speech[i] + gain * noise[i % noise.size()]);
    return out;
}

Sound highPass(const Sound& sound, double hz) { return butterworth(sound, hz, true); }

Sound lowPass(const Sound& sound, double hz) { return butterworth(sound, hz, false); }

Sound roomImpulse(double rt60, std::uint64_t seed) {
    Uniform random(seed);
    // Long enough for the tail to fall 80 dB.
    const auto length = static_cast<std::size_t>(std::ceil(rt60 * 80 / 60 * soundRate));
    // The tail starts 3 ms after the direct sound, 48 samples at 16 kHz.
    const auto first = static_cast<std::size_t>(0.003 * soundRate);
    // The lower bound leaves room for at least one tail sample when rt60 is very short.
    std::vector<double> h(std::max(length, first + 1), 0.0);
    h[0] = 1;
    // Energy falls 60 dB in rt60: the amplitude by a factor 1000.
    const double decay = 3 * std::log(10.0) / (rt60 * soundRate);
    // The reverberant part carries about as much energy as the direct sound, as at a table's
    // distance from a laptop in a small room.
    double tail = 0;
    for (std::size_t i = first; i < h.size(); ++i) {
        h[i] = random() * std::exp(-decay * static_cast<double>(i));
        tail += h[i] * h[i];
    }
    // Brings the tail's energy to 1, equal to that of the direct sample h[0].
    const double scale = 1 / std::sqrt(tail);
    for (std::size_t i = first; i < h.size(); ++i)
        h[i] *= scale;
    // Direct sound and tail together hold an energy of about 2, so dividing by its root leaves the
    // direct sample near 0.71 and the whole impulse at energy 1.
    double energy = 0;
    for (double v : h)
        energy += v * v;
    Sound out(h.size());
    for (std::size_t i = 0; i < h.size(); ++i)
        out[i] = static_cast<float>(h[i] / std::sqrt(energy));
    return out;
}

// Fast convolution by overlap-add: each block is zero-padded, multiplied by the impulse's spectrum
// and added into the result where it belongs.
Sound reverberated(const Sound& sound, const Sound& impulse) {
    if (sound.empty() || impulse.empty())
        return sound;
    std::size_t size = 1024;
    while (size < 2 * impulse.size())
        size *= 2;
    // A block and its echo together fill exactly one transform, so nothing wraps round to the
    // start. An impulse of 6400 samples gives size 16384 and blocks of 9985.
    const std::size_t block = size - impulse.size() + 1;
    // A real signal's spectrum is symmetric, so FFTW stores only this half.
    const std::size_t bins = size / 2 + 1;
    std::unique_ptr<float, FloatsFree> time(fftwf_alloc_real(size));
    std::unique_ptr<fftwf_complex, ComplexFree> spectrum(fftwf_alloc_complex(bins)),
        response(fftwf_alloc_complex(bins));
    if (!time || !spectrum || !response)
        throw std::runtime_error("no memory for the echo's transform");
    // Declared after the buffers, so the plans are destroyed before the memory they point to.
    Plan forward, backward;
    {
        // Both plans are still empty, so reset() does not run PlanFree, which would take this same
        // lock again.
        std::lock_guard lock(plannerMutex);
        forward.reset(fftwf_plan_dft_r2c_1d(static_cast<int>(size), time.get(), spectrum.get(),
                                            FFTW_ESTIMATE));
        backward.reset(fftwf_plan_dft_c2r_1d(static_cast<int>(size), spectrum.get(), time.get(),
                                             FFTW_ESTIMATE));
    }
    if (!forward || !backward)
        throw std::runtime_error("no plan for the echo's transform");
    std::fill(time.get(), time.get() + size, 0.0f);
    std::copy(impulse.begin(), impulse.end(), time.get());
    fftwf_execute(forward.get());
    // The impulse's spectrum is copied out because every block reuses the spectrum buffer.
    for (std::size_t k = 0; k < bins; ++k) {
        response.get()[k][0] = spectrum.get()[k][0];
        response.get()[k][1] = spectrum.get()[k][1];
    }
    Sound result(sound.size(), 0.0f);
    for (std::size_t at = 0; at < sound.size(); at += block) {
        const std::size_t n = std::min(block, sound.size() - at);
        // The buffer still holds the previous block's output, and the padding after the new
        // samples must be zero.
        std::fill(time.get(), time.get() + size, 0.0f);
        std::copy(sound.begin() + static_cast<std::ptrdiff_t>(at),
                  sound.begin() + static_cast<std::ptrdiff_t>(at + n), time.get());
        fftwf_execute(forward.get());
        for (std::size_t k = 0; k < bins; ++k) {
            const std::complex<float> a(spectrum.get()[k][0], spectrum.get()[k][1]);
            const std::complex<float> b(response.get()[k][0], response.get()[k][1]);
            const auto c = a * b;
            spectrum.get()[k][0] = c.real();
            spectrum.get()[k][1] = c.imag();
        }
        fftwf_execute(backward.get());
        // A block's echo reaches only into the next block, so each sample sums two parts.
        const float scale = 1.0f / static_cast<float>(size);
        // Echo past the end of the input is dropped, so the result keeps the input's length.
        for (std::size_t i = 0; i < size && at + i < result.size(); ++i)
            result[at + i] += time.get()[i] * scale;
    }
    return result;
}

// Asks for the level at each sample's time in seconds: -20 dB multiplies by 0.1, 0 dB leaves the
// sample as it is.
Sound withLevel(const Sound& sound, const std::function<double(double)>& decibels) {
    Sound out(sound.size());
    for (std::size_t i = 0; i < sound.size(); ++i)
        out[i] = static_cast<float>(
            sound[i] * std::pow(10.0, decibels(static_cast<double>(i) / soundRate) / 20));
    return out;
}

const char* name(Codec codec) {
    switch (codec) {
    case Codec::mulaw:
        return "µ-law 8 kHz";
    case Codec::alaw:
        return "A-law 8 kHz";
    case Codec::gsm:
        return "GSM 8 kHz";
    case Codec::aac:
        return "AAC";
    case Codec::opus:
        return "Opus";
    }
    return "?";
}

// These are the codecs that throughCodec encodes at 8000 Hz, so the two must change together.
bool narrowband(Codec codec) {
    return codec == Codec::mulaw || codec == Codec::alaw || codec == Codec::gsm;
}

bool ffmpegAvailable() {
    // The program is tried on the first call only; later calls reuse the answer.
    static const bool available = runQuietly({"ffmpeg", "-hide_banner", "-version"}) == 0;
    return available;
}

void writeSpeechWav(const std::filesystem::path& file, const Sound& sound) {
    std::ofstream out(file, std::ios::binary);
    // Writes the lowest byte first whatever the machine's byte order, as WAV requires.
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto bytes = static_cast<std::uint32_t>(sound.size() * 2);
    out.write("RIFF", 4);
    // The size counts what follows this field: 36 more header bytes and the samples. One second
    // gives 32000 bytes of data and 32036 here.
    put(36 + bytes, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(16000, 4);
    put(32000, 4);
    put(2, 2);
    put(16, 2);
    out.write("data", 4);
    put(bytes, 4);
    // Clamping comes before the conversion, as a louder sample would not fit 16 bits.
    for (float v : sound)
        put(static_cast<std::uint16_t>(
                static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f))),
            2);
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

// The tag names the scratch files, so calls running at once in one folder need different tags. The
// bit rate matters only for AAC and Opus.
Sound throughCodec(const Sound& sound, Codec codec, int kilobits,
                   const std::filesystem::path& scratch, const std::string& tag) {
    const auto wav = scratch / (tag + ".wav");
    const auto raw = scratch / (tag + ".raw");
    std::filesystem::path coded;
    std::vector<std::string> encode{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                    "-y",     "-i",       wav.string(),   "-ac",       "1"};
    const auto rate = std::to_string(kilobits) + "k";
    switch (codec) {
    case Codec::mulaw:
    case Codec::alaw:
        coded = scratch / (tag + "-coded.wav");
        encode.insert(encode.end(),
                      {"-ar", "8000", "-c:a", codec == Codec::mulaw ? "pcm_mulaw" : "pcm_alaw"});
        break;
    case Codec::gsm:
        coded = scratch / (tag + "-coded.gsm");
        encode.insert(encode.end(), {"-ar", "8000", "-c:a", "libgsm", "-f", "gsm"});
        break;
    case Codec::aac:
        coded = scratch / (tag + "-coded.m4a");
        encode.insert(encode.end(), {"-c:a", "aac", "-b:a", rate});
        break;
    case Codec::opus:
        coded = scratch / (tag + "-coded.ogg");
        encode.insert(encode.end(), {"-c:a", "libopus", "-b:a", rate});
        break;
    }
    encode.push_back(coded.string());
    auto cleanUp = [&] {
        // The error code keeps remove() from throwing, for instance when a failed encode left no
        // coded file.
        std::error_code ignored;
        for (const auto& f : {wav, coded, raw})
            std::filesystem::remove(f, ignored);
    };
    writeSpeechWav(wav, sound);
    std::vector<std::string> decode{"ffmpeg",    "-nostdin", "-hide_banner",
                                    "-loglevel", "error",    "-y"};
    // Headerless GSM does not tell its format or rate, so both are given, and before -i, since
    // ffmpeg applies options to the file named next.
    if (codec == Codec::gsm)
        decode.insert(decode.end(), {"-f", "gsm", "-ar", "8000"});
    decode.insert(decode.end(),
                  {"-i", coded.string(), "-ac", "1", "-ar", "16000", "-f", "s16le", raw.string()});
    // Decoding is tried only when encoding succeeded.
    if (runQuietly(encode) != 0 || runQuietly(decode) != 0) {
        cleanUp();
        throw std::runtime_error(std::string("ffmpeg failed for ") + name(codec));
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cleanUp();
    // Extra samples that the codec adds are cut off, and missing ones stay silent.
    Sound out(sound.size(), 0.0f);
    for (std::size_t i = 0; i < out.size() && 2 * i + 1 < bytes.size(); ++i) {
        // Low byte first: 00 40 is 0x4000 = 16384, which becomes 0.5. The casts to unsigned char
        // keep a low byte above 127 from spreading its sign into the high one.
        const auto v = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i])) |
            static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        out[i] = static_cast<float>(v) / 32768.0f;
    }
    return out;
}

}  // namespace quillmere::testing
