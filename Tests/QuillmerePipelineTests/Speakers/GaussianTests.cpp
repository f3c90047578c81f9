/*
 * Checks the statistics that stand for a group of frames: moments are gathered from generated
 * frames, then either packed into a Summary or turned into a Gaussian. The summaries are compared
 * with the moments or summaries they should equal, within rounding. The Gaussians are compared
 * with one another, by distance and by how well they explain frames, so those tests mostly rest on
 * order rather than on exact values.
 */
#include "QuillmerePipeline/Speakers/Gaussian.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Speakers/Distance.hpp"
#include "QuillmerePipeline/Speakers/Summary.hpp"
#include "QuillmerePipelineTests/Speakers/VoiceFrames.hpp"

namespace quillmere::diarization {
namespace {

using testing::VoiceFrames;

TEST(GaussianTests, ASummaryKeepsWhatItsFramesMomentsSay) {
    // What a piece keeps, in single precision about its mean, gives back its frames' moments.
    VoiceFrames voice(2.5, 4);
    const Moments m = voice.frames(300);
    const Moments back = Summary::of(m).moments();
    EXPECT_DOUBLE_EQ(back.count, m.count);
    // The tolerances are relative for large values and absolute near zero: a sum of 500 may be off
    // by 0.501, a sum of 0 by 0.001. A purely relative bound would fail on sums that happen to
    // cancel out.
    for (std::size_t k = 0; k < dimension; ++k)
        EXPECT_NEAR(back.sum[k], m.sum[k], 1e-3 * (1 + std::fabs(m.sum[k]))) << k;
    for (std::size_t i = 0; i < m.products.size(); ++i)
        EXPECT_NEAR(back.products[i], m.products[i], 1e-4 * (1 + std::fabs(m.products[i]))) << i;
    EXPECT_NEAR(back.loudnessSum, m.loudnessSum, 1e-3 * (1 + std::fabs(m.loudnessSum)));
    EXPECT_NEAR(back.loudnessSquares, m.loudnessSquares, 1e-3 * (1 + m.loudnessSquares));
}

// The same frames take two ways: summarised raw and then normalised, or normalised one by one and
// then summarised. Both must end in the same mean and scatter.
TEST(GaussianTests, ANormalisedSummaryIsTheSummaryOfTheNormalisedFrames) {
    std::vector<double> centre(dimension), unit(dimension);
    for (std::size_t k = 0; k < dimension; ++k) {
        // Centre and unit differ from one dimension to the next, so a mix-up of dimensions shows.
        // For k = 4 they are 2 and 1.4: a scatter of 0 gives x = 1 and z = (1 - 2) / 1.4, about
        // -0.71.
        centre[k] = 0.5 * static_cast<double>(k);
        unit[k] = 1 + 0.1 * static_cast<double>(k);
    }
    Moments raw, normalised;
    std::mt19937 random(8);
    std::normal_distribution<double> scatter(0, 1);
    for (int f = 0; f < 200; ++f) {
        std::array<float, dimension> x{}, z{};
        for (std::size_t k = 0; k < dimension; ++k) {
            x[k] = static_cast<float>(1 + scatter(random) * unit[k]);
            z[k] = static_cast<float>((x[k] - centre[k]) / unit[k]);
        }
        // The last two arguments are alike for both, so the cepstra are all that differs.
        raw.add(x.data(), std::numeric_limits<float>::quiet_NaN(), 0);
        normalised.add(z.data(), std::numeric_limits<float>::quiet_NaN(), 0);
    }
    auto summary = Summary::of(raw);
    // This changes the summary in place, so it has to come before the comparison below.
    summary.normalise(centre, unit);
    const auto expected = Summary::of(normalised);
    for (std::size_t k = 0; k < dimension; ++k)
        EXPECT_NEAR(summary.mean[k], expected.mean[k], 1e-4) << k;
    for (std::size_t i = 0; i < Summary::products; ++i)
        EXPECT_NEAR(summary.scatter[i], expected.scatter[i],
                    1e-2 + 1e-4 * std::fabs(expected.scatter[i]))
            << i;
}

TEST(GaussianTests, TheDistanceOfTwoGroupsGrowsWithHowFarApartTheirVoicesAre) {
    VoiceFrames a(0.0, 1), sameAgain(0.0, 2), near(0.3, 3), far(1.5, 4);
    const Gaussian ga(a.frames(400)), gs(sameAgain.frames(400)), gn(near.frames(400)),
        gf(far.frames(400));
    const double same = distance(ga, gs).total(1.0), nearer = distance(ga, gn).total(1.0),
                 farther = distance(ga, gf).total(1.0);
    EXPECT_LT(same, 0.2);
    EXPECT_GT(nearer, same);
    EXPECT_GT(farther, nearer + 1);
    // It does not depend on which comes first.
    EXPECT_NEAR(distance(gf, ga).total(1.0), farther, 1e-9);
    // Without pitched frames it is the cepstral part alone.
    EXPECT_EQ(distance(ga, gf).pitch, 0.0);
}

TEST(GaussianTests, AGroupsOwnGaussianExplainsItsFramesBetterThanAnothersDoes) {
    VoiceFrames a(0.0, 1), b(1.0, 2);
    const Gaussian ga(a.frames(500), true), gb(b.frames(500), true);
    const Moments moreOfA = a.frames(100), moreOfB = b.frames(100);
    // Both directions are needed: a Gaussian that gave high likelihoods to whatever it is shown
    // would pass one of them and fail the other.
    EXPECT_GT(ga.meanLogLikelihood(moreOfA), gb.meanLogLikelihood(moreOfA));
    EXPECT_GT(gb.meanLogLikelihood(moreOfB), ga.meanLogLikelihood(moreOfB));
}

}  // namespace
}  // namespace quillmere::diarization
