#include "QuillmerePipeline/Speakers/AdaptedVoice.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Speakers/BackgroundScorer.hpp"
#include "QuillmerePipeline/Speakers/SpeakerBackgroundModel.hpp"
#include "QuillmerePipelineTests/Speakers/VoiceFrames.hpp"

namespace quillmere::diarization {
namespace {

using testing::VoiceFrames;

/// What `count` frames of the voice tell against the built-in background model.
BackgroundStats statsOf(VoiceFrames& voice, std::size_t count) {
    BackgroundScorer scorer(SpeakerBackgroundModel::builtIn());
    BackgroundStats stats;
    voice.frames(count, [&](const float* x) { scorer.add(x, stats); });
    return stats;
}

TEST(AdaptedVoiceTests, EveryFrameIsSharedOutWholeAmongTheComponents) {
    VoiceFrames voice(0.2, 1);
    const auto stats = statsOf(voice, 200);
    ASSERT_EQ(stats.counts.size(), SpeakerBackgroundModel::builtIn().components);
    // Shares under 1e-4 are left out, so a little less than the frames.
    EXPECT_NEAR(stats.frames(), 200, 0.5);
    EXPECT_LE(stats.frames(), 200.0 + 1e-3);
}

TEST(AdaptedVoiceTests, VoicesInGeneralExplainAUsualFrameBetterThanAFarOne) {
    BackgroundScorer scorer(SpeakerBackgroundModel::builtIn());
    BackgroundStats stats;
    std::vector<float> usual(dimension, 0.0f), far(dimension, 8.0f);
    EXPECT_GT(scorer.add(usual.data(), stats), scorer.add(far.data(), stats) + 10);
}

TEST(AdaptedVoiceTests, TwoStretchesOfOneVoiceScoreAboveNothingAndOfTwoVoicesBelow) {
    VoiceFrames a(0.5, 1), again(0.5, 2), b(-0.5, 3);
    a.spread(0.8);
    again.spread(0.8);
    b.spread(0.8);
    for (const std::size_t frames : {300u, 3000u}) {
        SCOPED_TRACE(std::to_string(frames) + " frames each");
        const AdaptedVoice va(statsOf(a, frames), 16), vs(statsOf(again, frames), 16),
            vb(statsOf(b, frames), 16);
        EXPECT_GT(crossLikelihood(va, vs), 0);
        EXPECT_LT(crossLikelihood(va, vb), 0);
        // The same whichever comes first.
        EXPECT_NEAR(crossLikelihood(vb, va), crossLikelihood(va, vb), 1e-9);
    }
}

TEST(AdaptedVoiceTests, ComponentsWithFewFramesStayNearTheBackground) {
    // The relevance factor: with few frames, the adapted means move less than the frames' own
    // offset; with many, nearly all of it.
    VoiceFrames voice(0.5, 1);
    const auto few = statsOf(voice, 20), many = statsOf(voice, 20000);
    auto largest = [](const AdaptedVoice& v) {
        double most = 0;
        for (const double s : v.shift)
            most = std::max(most, std::fabs(s));
        return most;
    };
    EXPECT_LT(largest(AdaptedVoice(few, 16)), largest(AdaptedVoice(many, 16)));
    EXPECT_LT(largest(AdaptedVoice(many, 1e9)), 1e-3);
}

}  // namespace
}  // namespace quillmere::diarization
