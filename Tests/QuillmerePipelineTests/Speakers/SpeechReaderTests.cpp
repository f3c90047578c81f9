#include "QuillmerePipeline/Speakers/SpeechReader.hpp"

#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quillmere::diarization {
namespace {

constexpr double rate = 16000;

/// Chords of the telephone's band (300 to 1900 Hz, 0.1 each) for `seconds`, with a 5 kHz tone
/// `highDecibels` below them when given.
std::vector<float> chords(double seconds, std::optional<double> highDecibels) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    const double total = 4 * 0.1 * 0.1 / 2;  // the chord's power
    const double high =
        highDecibels ? std::sqrt(2 * total * std::pow(10.0, -*highDecibels / 10)) : 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = 0;
        for (const double hz : {300.0, 700.0, 1100.0, 1900.0})
            v += 0.1 * std::sin(2 * std::numbers::pi * hz * t);
        v += high * std::sin(2 * std::numbers::pi * 5000 * t);
        out[i] = static_cast<float>(v);
    }
    return out;
}

std::vector<float> whiteNoise(double seconds) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> level(-0.1f, 0.1f);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (auto& v : out)
        v = level(random);
    return out;
}

/// Reads `sound` in blocks of 10 s, as the diarizer does.
std::optional<bool> bandOf(const std::vector<float>& sound) {
    SpeechReader reader({});
    const std::size_t block = 10 * static_cast<std::size_t>(rate);
    for (std::size_t at = 0; at < sound.size(); at += block)
        reader.add(
            {sound.begin() + static_cast<std::ptrdiff_t>(at),
             sound.begin() + static_cast<std::ptrdiff_t>(std::min(sound.size(), at + block))});
    reader.finish();
    return reader.narrow();
}

TEST(SpeechReaderTests, ARecordingIsNarrowWhenItsSoundAbove4kHzIsFar45dBBelowAllOfIt) {
    struct Case {
        const char* name;
        std::vector<float> sound;
        bool narrow;
    };
    const Case cases[] = {
        {"nothing above the telephone's band", chords(21, std::nullopt), true},
        {"a 5 kHz tone 55 dB below", chords(21, 55), true},
        {"a 5 kHz tone 35 dB below", chords(21, 35), false},
        {"a 5 kHz tone 20 dB below", chords(21, 20), false},
        {"white noise over the whole band", whiteNoise(21), false},
        {"silence", std::vector<float>(static_cast<std::size_t>(21 * rate), 0.0f), false},
        {"a short recording is judged from all of it", chords(5, std::nullopt), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto narrow = bandOf(c.sound);
        ASSERT_TRUE(narrow.has_value());
        EXPECT_EQ(*narrow, c.narrow);
    }
}

TEST(SpeechReaderTests, TheBandIsDecidedFromTheFirst20SecondsAndThenStays) {
    // Wide sound after the first 20 s does not turn a narrow recording wide.
    auto sound = chords(20, std::nullopt);
    const auto later = whiteNoise(20);
    sound.insert(sound.end(), later.begin(), later.end());
    EXPECT_EQ(bandOf(sound), std::optional<bool>(true));

    // Until 20 s are read the band is not known, and nothing is analysed.
    SpeechReader reader({});
    reader.add(chords(10, std::nullopt));
    EXPECT_FALSE(reader.narrow().has_value());
    EXPECT_TRUE(reader.levels().empty());
    reader.add(chords(10, std::nullopt));
    EXPECT_EQ(reader.narrow(), std::optional<bool>(true));
    EXPECT_FALSE(reader.levels().empty());
}

}  // namespace
}  // namespace quillmere::diarization
