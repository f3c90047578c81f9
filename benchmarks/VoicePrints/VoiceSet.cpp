/*
 * Lists voice recordings and produces their sound under different listening conditions. `folder`
 * finds the directory, `manifest` turns its table into recordings, `load` reads the samples of
 * one, and `heard` passes them through a condition. The AAC condition goes by way of the disk:
 * `writeWav` stores the samples, the archiver converts the file and `load` reads it back. Whatever
 * the condition, `heard` returns as many samples as it was given.
 */
#include "VoiceSet.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>

#include "Evaluation/SharedVoices.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"

namespace quillmere::voices {

std::optional<std::filesystem::path> folder() {
    // A variable that is set settles the matter: without a manifest there, the search beside the
    // project is not tried. An empty one counts as unset.
    if (const char* v = std::getenv("QUILLMERE_VOICES"); v && *v) {
        const auto librispeech = std::filesystem::path(v) / "librispeech";
        if (std::filesystem::exists(librispeech / "manifest.tsv"))
            return librispeech;
        return std::nullopt;
    }
    // Beside the project: next to its folder, or next to the folder of its work trees.
    for (auto dir = std::filesystem::path(QUILLMERE_SOURCE_DIR).lexically_normal();
         dir.has_relative_path(); dir = dir.parent_path()) {
        // Climbs one level a round: for a project in /a/b/c it tries /a/b/shared, /a/shared and
        // then /shared, and ends at the root.
        const auto librispeech = dir.parent_path() / "shared" / "data" / "voices" / "librispeech";
        if (std::filesystem::exists(librispeech / "manifest.tsv"))
            return librispeech;
    }
    return std::nullopt;
}

std::vector<Recording> manifest(const std::filesystem::path& folder) {
    std::ifstream in(folder / "manifest.tsv");
    std::vector<Recording> result;
    std::string line;
    // The first line is dropped unread, so it must hold the headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string file, speaker, gender, seconds;
        // Lines with fewer than four fields are skipped; further columns are ignored.
        if (!std::getline(fields, file, '\t') || !std::getline(fields, speaker, '\t') ||
            !std::getline(fields, gender, '\t') || !std::getline(fields, seconds, '\t'))
            continue;
        Recording r;
        r.file = folder / file;
        r.speaker = speaker;
        r.gender = gender.empty() ? '?' : gender[0];
        // Throws when the field does not start with a number, which ends the whole reading.
        r.seconds = std::stod(seconds);
        r.many = file.starts_with("test-other/");
        result.push_back(std::move(r));
    }
    return result;
}

bool heldOut(const Recording& recording) {
    // `many` is tested first, so the ids of those speakers are never parsed; any other id must be
    // a number. Speaker 1240 is held out because 1240 % 5 is 0; 1241 only if it is among the final
    // speakers.
    return recording.many || std::stol(recording.speaker) % 5 == 0 ||
           evaluation::finalSpeakers().count(recording.speaker) > 0;
}

const char* name(Condition condition) {
    switch (condition) {
    case Condition::clean:
        return "clean";
    case Condition::narrow:
        return "8 kHz";
    case Condition::pink20:
        return "pink 20 dB";
    case Condition::pink10:
        return "pink 10 dB";
    case Condition::aac:
        return "AAC";
    }
    return "?";
}

std::vector<float> load(const std::filesystem::path& file) { return SpeechAudio(file).readAll(); }

// The numbers go out in the machine's own byte order, which matches WAV's on little-endian
// machines.
void writeWav(const std::filesystem::path& file, const std::vector<float>& samples) {
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size counts all that follows it: 4 bytes of "WAVE", 8 + 16 of the format chunk and
    // 8 of the data chunk's head make 36. One second of sound gives 32000 + 36.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    // PCM, then one channel; further down, 32000 is the bytes per second (16000 samples of 2
    // bytes).
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (float v : samples) {
        // Clamping comes first, since a sample beyond ±1 would not fit 16 bits. 1.0 becomes 32767,
        // −1.0 becomes −32767 and 0.5 becomes 16384.
        const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767));
        u16(static_cast<std::uint16_t>(s));
    }
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

namespace {

double power(const std::vector<float>& sound) {
    double s = 0;
    for (float v : sound)
        s += static_cast<double>(v) * v;
    return sound.empty() ? 0 : s / static_cast<double>(sound.size());
}

/// Speech power over its louder half-second stretches, so that the pauses do not count.
double speechPower(const std::vector<float>& sound) {
    std::vector<double> blocks;
    // Blocks of 8000 samples are half a second at 16 kHz; a shorter rest at the end is left out.
    for (std::size_t i = 0; i + 8000 <= sound.size(); i += 8000) {
        double s = 0;
        for (std::size_t k = i; k < i + 8000; ++k)
            s += static_cast<double>(sound[k]) * sound[k];
        blocks.push_back(s / 8000);
    }
    // Sound shorter than one block falls back on its plain mean power.
    if (blocks.empty())
        return power(sound);
    std::sort(blocks.begin(), blocks.end());
    double s = 0;
    std::size_t n = 0;
    // The upper half includes the middle block of an odd count: of five, the loudest three. At
    // least one block is summed, so `n` is not zero.
    for (std::size_t i = blocks.size() / 2; i < blocks.size(); ++i, ++n)
        s += blocks[i];
    return s / static_cast<double>(n);
}

// Sums slow and fast smoothings of the same white noise, so that the power falls with frequency.
// The level is not normalised; `heard` measures it and scales.
std::vector<float> pinkNoise(std::size_t count, std::uint32_t seed) {
    // Paul Kellet's filter of white noise.
    std::mt19937 random(seed);
    std::normal_distribution<float> white(0, 1);
    std::vector<float> noise(count);
    float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (auto& v : noise) {
        const float w = white(random);
        b0 = 0.99886f * b0 + w * 0.0555179f;
        b1 = 0.99332f * b1 + w * 0.0750759f;
        b2 = 0.96900f * b2 + w * 0.1538520f;
        b3 = 0.86650f * b3 + w * 0.3104856f;
        b4 = 0.55000f * b4 + w * 0.5329522f;
        b5 = -0.7616f * b5 - w * 0.0168980f;
        v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362f;
        // Set after the sum, so that it enters the next sample: a delay of one.
        b6 = w * 0.115926f;
    }
    return noise;
}

std::vector<float> lowPass(const std::vector<float>& sound) {
    // A windowed sinc at 3.6 kHz: what is left of sound that went through 8 kHz.
    constexpr int half = 64;
    std::vector<float> taps(2 * half + 1);
    const double cutoff = 3600.0 / 16000;
    for (int i = -half; i <= half; ++i) {
        const double x = 2 * std::numbers::pi * cutoff * i;
        // At i = 0 the quotient would be 0/0; its limit is 2 * cutoff = 0.45.
        const double sinc = i == 0 ? 2 * cutoff : std::sin(x) / (std::numbers::pi * i);
        // A Blackman window: 1 in the middle and 0.42 − 0.5 + 0.08 = 0 at both ends, which fades
        // the cut-off sinc out smoothly.
        const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * i / half) +
                              0.08 * std::cos(2 * std::numbers::pi * i / half);
        taps[static_cast<std::size_t>(i + half)] = static_cast<float>(sinc * window);
    }
    std::vector<float> out(sound.size());
    for (std::size_t n = 0; n < sound.size(); ++n) {
        float s = 0;
        for (int i = -half; i <= half; ++i) {
            // Samples beyond either end count as silence. The taps are centred on `n`, so the
            // output is neither delayed nor longer.
            const auto k = static_cast<std::ptrdiff_t>(n) - i;
            if (k >= 0 && k < static_cast<std::ptrdiff_t>(sound.size()))
                s += taps[static_cast<std::size_t>(i + half)] * sound[static_cast<std::size_t>(k)];
        }
        out[n] = s;
    }
    return out;
}

}  // namespace

std::vector<float> heard(const std::vector<float>& sound, Condition condition, std::uint32_t seed,
                         const std::filesystem::path& scratch) {
    switch (condition) {
    case Condition::clean:
        return sound;
    case Condition::narrow:
        return lowPass(sound);
    case Condition::pink20:
    case Condition::pink10: {
        const double snr = condition == Condition::pink20 ? 20 : 10;
        auto noise = pinkNoise(sound.size(), seed);
        // The square root turns a power ratio into an amplitude. With speech power 0.01, 20 dB and
        // noise power 4, the noise must come down to 0.0001, so the gain is 0.005. The floor
        // avoids dividing by zero when there is no noise.
        const double gain = std::sqrt(speechPower(sound) / std::pow(10, snr / 10) /
                                      std::max(power(noise), 1e-20));
        std::vector<float> mixed(sound.size());
        for (std::size_t i = 0; i < sound.size(); ++i)
            mixed[i] = sound[i] + static_cast<float>(gain) * noise[i];
        return mixed;
    }
    case Condition::aac: {
        std::filesystem::create_directories(scratch);
        // The names depend on the seed alone, so calls running at the same time need different
        // seeds or scratch folders.
        const auto wav = scratch / ("aac-" + std::to_string(seed) + ".wav");
        const auto m4a = scratch / ("aac-" + std::to_string(seed) + ".m4a");
        writeWav(wav, sound);
        AudioArchiver::convertToAAC(wav, m4a);
        auto back = load(m4a);
        std::filesystem::remove(wav);
        std::filesystem::remove(m4a);
        // The round trip may change the length; the end is cut or filled with silence to match the
        // input.
        back.resize(sound.size(), 0.0f);
        return back;
    }
    }
    return sound;
}

}  // namespace quillmere::voices
