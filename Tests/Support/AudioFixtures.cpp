/*
 * Makes audio input for tests: tone() computes the samples of a sine and writeWav() stores samples
 * as a WAV file, with put16() and put32() writing the header numbers low byte first, as RIFF
 * requires.
 */
#include "Support/AudioFixtures.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace quillmere::testing {

std::vector<float> tone(double seconds, double rate, double frequency, float amplitude) {
    // Rounding keeps the count right when the product falls just below a whole number, which
    // truncation would turn into one frame less.
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] =
            amplitude *
            static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate));
    return samples;
}

namespace {
void put32(std::ofstream& out, std::uint32_t v) {
    char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
    out.write(b, 4);
}
void put16(std::ofstream& out, std::uint16_t v) {
    char b[2] = {char(v & 0xFF), char(v >> 8)};
    out.write(b, 2);
}
}  // namespace

void writeWav(const std::filesystem::path& path, const std::vector<float>& interleaved, int rate,
              int channels) {
    std::ofstream out(path, std::ios::binary);
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    const auto dataBytes = static_cast<std::uint32_t>(interleaved.size() * 4);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
    // the data chunk's header make 36.
    put32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 3);  // IEEE float
    put16(out, static_cast<std::uint16_t>(channels));
    put32(out, static_cast<std::uint32_t>(rate));
    // Bytes per second: 48000 Hz in stereo gives 48000 * 2 * 4 = 384000.
    put32(out, static_cast<std::uint32_t>(rate * channels * 4));
    put16(out, static_cast<std::uint16_t>(channels * 4));
    put16(out, 32);
    out.write("data", 4);
    put32(out, dataBytes);
    out.write(reinterpret_cast<const char*>(interleaved.data()), dataBytes);
}

}  // namespace quillmere::testing
