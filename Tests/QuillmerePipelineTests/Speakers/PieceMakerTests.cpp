#include "QuillmerePipeline/Speakers/PieceMaker.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmere::diarization {
namespace {

/// Speech of one stretch from `start` for `seconds`, every frame at `loudness` except those from
/// `quietFrom` seconds into it, which are `quietDrop` nats quieter.
Speech stretch(double start, double seconds, double quietFrom = 1e9, float quietDrop = 0) {
    Speech speech;
    std::mt19937 random(2);
    std::normal_distribution<float> scatter(0, 1);
    const auto frames = static_cast<std::size_t>(std::lround(seconds * framesPerSecond));
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t k = 0; k < dimension; ++k)
            speech.coefficients.push_back(scatter(random));
        const bool quiet = static_cast<double>(f) / framesPerSecond >= quietFrom;
        speech.loudness.push_back(quiet ? -quietDrop : 0.0f);
        speech.pitch.push_back(5.0f);
    }
    Speech::Stretch s;
    s.range = {start, start + seconds};
    s.firstFrame = std::lround(start * framesPerSecond);
    s.first = 0;
    s.end = frames;
    speech.stretches.push_back(s);
    return speech;
}

TEST(PieceMakerTests, AStretchIsCutIntoEvenPiecesOfAboutPieceSeconds) {
    struct Case {
        double seconds;
        std::size_t pieces;
    };
    const Case cases[] = {{1.0, 1}, {2.2, 1}, {2.3, 2}, {4.4, 3}, {15.0, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s");
        const ClassicDiarizer::Options options;
        PieceMaker maker(options);
        maker.add(stretch(10, c.seconds));
        ASSERT_EQ(maker.pieces.size(), c.pieces);
        const double length = c.seconds / static_cast<double>(c.pieces);
        for (std::size_t i = 0; i < c.pieces; ++i) {
            EXPECT_NEAR(maker.pieces[i].range.lower, 10 + length * static_cast<double>(i), 1e-9);
            EXPECT_NEAR(maker.pieces[i].range.length(), length, 1e-9);
            EXPECT_EQ(maker.pieces[i].group, -1);
        }
    }
}

TEST(PieceMakerTests, FramesFarBelowTheLoudSpeechAreLeftOutAndPiecesOfOnlySuchFramesToo) {
    // The last 3 s of 6 are 10 dB more below the rest than the drop: its two pieces hold no
    // frame loud enough, and none of its frames count towards the normalisation.
    const ClassicDiarizer::Options options;
    auto below = [&](double decibels) {
        return static_cast<float>((options.quietDecibels + decibels) / 10 * std::log(10.0));
    };
    PieceMaker maker(options);
    maker.add(stretch(0, 6, 3, below(10)));
    ASSERT_EQ(maker.pieces.size(), 2u);
    EXPECT_LE(maker.pieces.back().range.upper, 3.0 + 1e-9);
    EXPECT_DOUBLE_EQ(maker.keptFrames, 300);
    // 10 dB less than the drop is kept.
    PieceMaker kept(options);
    kept.add(stretch(0, 6, 3, below(-10)));
    EXPECT_EQ(kept.pieces.size(), 4u);
    EXPECT_DOUBLE_EQ(kept.keptFrames, 600);
}

TEST(PieceMakerTests, TheWindowsHeldForTheClusteringStayBoundedAndEven) {
    ClassicDiarizer::Options options;
    options.clusteredWindows = 5;
    PieceMaker maker(options);
    for (int i = 0; i < 10; ++i)
        maker.add(stretch(i * 20.0, 15));  // 100 pieces in all
    ASSERT_EQ(maker.pieces.size(), 100u);
    EXPECT_LE(maker.mostHeld, 2 * options.clusteredWindows);
    ASSERT_GE(maker.selection.size(), options.clusteredWindows);
    // Every window of the selection is a piece's, spread evenly over the recording.
    const auto step = maker.selection[1].piece - maker.selection[0].piece;  // checked: ≥ 5 above
    for (std::size_t i = 1; i < maker.selection.size(); ++i)
        EXPECT_EQ(maker.selection[i].piece - maker.selection[i - 1].piece, step) << i;
    EXPECT_GE(maker.selection.back().piece + step, 90u);
}

}  // namespace
}  // namespace quillmere::diarization
