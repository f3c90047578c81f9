/*
 * Tests how the reader chooses a cepstral band from the sound itself. Synthetic signals with known
 * content at the low and high ends, some filtered or under noise, are fed in blocks, and the
 * chosen band is compared with the expected one. The choice falls once 20 s have been read, or at
 * finish() for a shorter recording, and analysis waits for it; a band forced beforehand replaces
 * the choice.
 */
#include "QuillmerePipeline/Speakers/SpeechReader.hpp"

#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Support/SoundConditions.hpp"

namespace quillmere::diarization {
namespace {

constexpr double rate = 16000;

/// A voice-like sound for `seconds`: bursts of 0.3 s of a 120 Hz fundamental and its harmonics
/// up to `highestHz`, with pauses of 0.2 s between them; with a 50 Hz hum `humLevel` loud
/// throughout.
std::vector<float> voice(double seconds, double humLevel = 0, double highestHz = 3500) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = humLevel * std::sin(2 * std::numbers::pi * 50 * t);
        // Only the harmonics pause; the hum above is added to every sample. Harmonics stop
        // strictly below the limit: 3500 Hz gives 29 of them, up to 3480 Hz, and 7000 Hz gives 58,
        // up to 6960 Hz.
        if (std::fmod(t, 0.5) < 0.3)
            for (int h = 1; h * 120.0 < highestHz; ++h)
                v += 0.1 / h * std::sin(2 * std::numbers::pi * h * 120.0 * t);
        out[i] = static_cast<float>(v);
    }
    return out;
}

std::vector<float> whiteNoise(double seconds) {
    // A fixed seed, so the noise is the same on every run.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> level(-0.1f, 0.1f);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (auto& v : out)
        v = level(random);
    return out;
}

/// Reads `sound` in blocks of 10 s, as the diarizer does.
std::optional<CepstralBand> bandOf(const std::vector<float>& sound) {
    SpeechReader reader({});
    const std::size_t block = 10 * static_cast<std::size_t>(rate);
    // 21 s are 336,000 samples, read as two blocks of 160,000 and a last one of 16,000; the min
    // keeps that one inside the sound.
    for (std::size_t at = 0; at < sound.size(); at += block)
        reader.add(
            {sound.begin() + static_cast<std::ptrdiff_t>(at),
             sound.begin() + static_cast<std::ptrdiff_t>(std::min(sound.size(), at + block))});
    // Needed for recordings under 20 s, whose band is not decided while they are being read.
    reader.finish();
    return reader.band();
}

TEST(SpeechReaderTests, TheBandIsWhereTheVoicesCarrySound) {
    struct Case {
        const char* name;
        std::vector<float> sound;
        CepstralBand band;
    };
    // What counts is sound that rises with the words over the pauses. Steady hiss above 4 kHz
    // turns wide into narrow, steady hum below 300 Hz does not turn line into narrow, and noise
    // alone gives line.
    const Case cases[] = {
        {"a voice of the telephone's band", voice(21), CepstralBand::narrow},
        {"a voice with its sound above 4 kHz", voice(21, 0, 7000), CepstralBand::wide},
        {"the same under steady noise as loud above 4 kHz as the voice",
         [] {
             auto sound = voice(21, 0, 7000);
             const auto hiss = testing::highPass(whiteNoise(21), 4000);
             for (std::size_t i = 0; i < sound.size(); ++i)
                 sound[i] += 0.5f * hiss[i];
             return sound;
         }(),
         CepstralBand::narrow},
        {"through a headset's high-pass at 300 Hz", testing::highPass(voice(21), 300),
         CepstralBand::line},
        {"through a telephone line", testing::lowPass(testing::highPass(voice(21), 300), 3400),
         CepstralBand::line},
        {"through a gentler high-pass at 100 Hz", testing::highPass(voice(21), 100),
         CepstralBand::narrow},
        {"high-passed, with a mains hum below as loud in its pauses as in its words",
         [] {
             auto sound = testing::highPass(voice(21), 300);
             // Both signals have the same bursts, so their difference is the 50 Hz hum alone. It
             // is added after the high-pass, which would otherwise weaken it.
             const auto hum = voice(21, 0.05);
             const auto plain = voice(21);
             for (std::size_t i = 0; i < sound.size(); ++i)
                 sound[i] += hum[i] - plain[i];
             return sound;
         }(),
         CepstralBand::line},
        {"steady noise over the whole band", whiteNoise(21), CepstralBand::line},
        {"a short recording is judged from all of it", testing::highPass(voice(5), 300),
         CepstralBand::line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto band = bandOf(c.sound);
        ASSERT_TRUE(band.has_value());
        EXPECT_EQ(*band, c.band);
    }
}

TEST(SpeechReaderTests, TheBandIsDecidedFromTheFirst20SecondsAndThenStays) {
    // Sound below 300 Hz after the first 20 s does not move the band's lower edge.
    auto sound = testing::highPass(voice(20), 300);
    const auto later = voice(20);
    sound.insert(sound.end(), later.begin(), later.end());
    EXPECT_EQ(bandOf(sound), std::optional(CepstralBand::line));

    // Until 20 s are read the band is not known, and nothing is analysed.
    SpeechReader reader({});
    reader.add(voice(10));
    EXPECT_FALSE(reader.band().has_value());
    EXPECT_TRUE(reader.levels().empty());
    // Brings the total to exactly 20 s, which is enough: the band is known without finish().
    reader.add(voice(10));
    EXPECT_EQ(reader.band(), std::optional(CepstralBand::narrow));
    EXPECT_FALSE(reader.levels().empty());

    // A band given is taken as it is.
    SpeechReader given({});
    // Set before any sound is added. The sound that follows would give line if the reader judged
    // it.
    given.forceBand(CepstralBand::wide);
    given.add(testing::highPass(voice(21), 300));
    EXPECT_EQ(given.band(), std::optional(CepstralBand::wide));
}

}  // namespace
}  // namespace quillmere::diarization
