/*
 * Feeds generated frames to the cepstra code and checks the coefficients it writes, the value it
 * returns and the pitch it then reports. The frames come mostly from one harmonic generator, so
 * the true fundamental is known and a sound can be added outside a band. The pitch belongs to the
 * frame last given, so it is read after the call to frame() and before the next one.
 */
#include "QuillmerePipeline/Speakers/Cepstra.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmere::diarization {
namespace {

constexpr double rate = 16000;

/// A frame of a voiced sound: a fundamental of `hz` with its first harmonics, falling 6 dB an
/// octave, plus a 5 kHz tone of `high` when given.
std::vector<float> voicedFrame(double hz, double high = 0) {
    std::vector<float> frame(frameSamples);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = high * std::sin(2 * std::numbers::pi * 5000 * t);
        // Harmonics stop below 3500 Hz so that the voice itself leaves the region of the 5 kHz
        // tone empty: 480 Hz gets seven of them, up to 3360 Hz.
        for (int h = 1; h * hz < 3500; ++h)
            v += 0.2 / h * std::sin(2 * std::numbers::pi * h * hz * t);
        frame[i] = static_cast<float>(v);
    }
    return frame;
}

TEST(CepstraTests, ThePitchOfAVoicedFrameIsItsFundamental) {
    Cepstra cepstra;
    std::array<float, dimension> out{};
    for (const double hz : {70.0, 100.0, 150.0, 220.0, 260.0, 330.0, 480.0}) {
        SCOPED_TRACE(std::to_string(hz) + " Hz");
        const auto frame = voicedFrame(hz);
        cepstra.frame(frame.data(), frame.size(), out.data());
        const float pitch = cepstra.pitch();
        // The pitch is the natural logarithm of the hertz. At 480 Hz the period is 33.3 samples;
        // rounded to 33 it gives 484.8 Hz, which is 0.010 off in the logarithm and just inside the
        // 0.012 allowed.
        ASSERT_TRUE(std::isfinite(pitch));
        // The period is found to the sample: within 1 % at the top of the range.
        EXPECT_NEAR(pitch, std::log(hz), 0.012);
    }
}

TEST(CepstraTests, FramesWithoutAClearPeriodHaveNoPitch) {
    Cepstra cepstra;
    std::array<float, dimension> out{};
    std::mt19937 random(5);
    std::uniform_real_distribution<float> level(-0.2f, 0.2f);
    std::vector<float> noise(frameSamples);
    for (auto& v : noise)
        v = level(random);
    const std::vector<float> silence(frameSamples, 0.0f);
    const std::vector<float>* frames[] = {&noise, &silence};
    for (const auto* frame : frames) {
        cepstra.frame(frame->data(), frame->size(), out.data());
        // No pitch is told by NaN, which has to be tested with isnan because it equals nothing,
        // itself included.
        EXPECT_TRUE(std::isnan(cepstra.pitch()));
    }
}

TEST(CepstraTests, EachBandsCepstraDoNotHearOutsideIt) {
    // The same voiced frame with and without sound at 5 kHz, and with and without a 100 Hz hum:
    // only the bands that reach there move.
    const auto plain = voicedFrame(150), high = voicedFrame(150, 0.2);
    auto hum = plain;
    for (std::size_t i = 0; i < hum.size(); ++i)
        hum[i] += static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 100 * i / rate));
    // Gives the largest change of a coefficient between the plain frame and the other one, both
    // measured by one Cepstra made for the band.
    auto change = [&](CepstralBand band, const std::vector<float>& other) {
        Cepstra cepstra(band);
        std::array<float, dimension> a{}, b{};
        cepstra.frame(plain.data(), plain.size(), a.data());
        cepstra.frame(other.data(), other.size(), b.data());
        double most = 0;
        for (std::size_t k = 0; k < dimension; ++k)
            most = std::max(most, static_cast<double>(std::fabs(a[k] - b[k])));
        return most;
    };
    EXPECT_LT(change(CepstralBand::narrow, high), 0.05);
    EXPECT_GT(change(CepstralBand::wide, high), 1.0);
    EXPECT_LT(change(CepstralBand::line, high), 0.05);
    EXPECT_LT(change(CepstralBand::line, hum), 0.05);
    EXPECT_GT(change(CepstralBand::narrow, hum), 0.5);
}

TEST(CepstraTests, AFrameOverTheEndOfTheSoundCountsTheRestAsSilence) {
    Cepstra cepstra;
    const auto frame = voicedFrame(150);
    // The first call is given 200 samples, but its pointer has more of the voice behind them.
    // Reading past the count would therefore give other coefficients than the zero-padded copy
    // does.
    std::vector<float> padded(frame.begin(), frame.begin() + 200);
    padded.resize(frameSamples, 0.0f);
    std::array<float, dimension> a{}, b{};
    const float shortPower = cepstra.frame(frame.data(), 200, a.data());
    const float paddedPower = cepstra.frame(padded.data(), padded.size(), b.data());
    EXPECT_FLOAT_EQ(shortPower, paddedPower);
    for (std::size_t k = 0; k < dimension; ++k)
        EXPECT_FLOAT_EQ(a[k], b[k]) << "coefficient " << k;
}

}  // namespace
}  // namespace quillmere::diarization
