#include "QuillmerePipeline/Speakers/VoiceClustering.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Speakers/AdaptedVoice.hpp"
#include "QuillmerePipeline/Speakers/BackgroundScorer.hpp"
#include "QuillmerePipeline/Speakers/SpeakerBackgroundModel.hpp"
#include "QuillmerePipelineTests/Speakers/VoiceFrames.hpp"

namespace quillmere::diarization {
namespace {

using testing::VoiceFrames;

/// Windows of 3 s of made-up voices, each voice's frames around its own centre.
struct Windows {
    std::vector<Moments> frames;
    std::vector<BackgroundStats> stats;
    std::vector<int> voice;  // which voice each window is

    void add(VoiceFrames& v, int which, std::size_t count = 300) {
        BackgroundScorer scorer(SpeakerBackgroundModel::builtIn());
        BackgroundStats s;
        frames.push_back(v.frames(count, [&](const float* x) { scorer.add(x, s); }));
        stats.push_back(std::move(s));
        voice.push_back(which);
    }

    std::vector<ClusterItem> items() const {
        std::vector<ClusterItem> all;
        for (std::size_t i = 0; i < frames.size(); ++i)
            all.push_back({&frames[i], &stats[i]});
        return all;
    }
};

/// Whether the clusters are exactly the voices: windows of one voice together, of two apart.
void expectClustersAreVoices(const std::vector<int>& clusters, const std::vector<int>& voices) {
    ASSERT_EQ(clusters.size(), voices.size());
    for (std::size_t i = 0; i < voices.size(); ++i)
        for (std::size_t j = i + 1; j < voices.size(); ++j)
            EXPECT_EQ(clusters[i] == clusters[j], voices[i] == voices[j])
                << "windows " << i << " and " << j;
}

TEST(VoiceClusteringTests, WindowsOfOneVoiceClusterTogetherAndOfTwoApart) {
    struct Case {
        const char* name;
        std::vector<double> centres;  // one voice each
        int windowsEach;
    };
    const Case cases[] = {
        {"one voice", {0.3}, 8},
        {"two voices", {0.6, -0.6}, 6},
        {"three voices", {0.8, 0.0, -0.8}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Windows windows;
        std::vector<VoiceFrames> voices;
        for (std::size_t v = 0; v < c.centres.size(); ++v) {
            voices.emplace_back(c.centres[v], static_cast<unsigned>(10 + v));
            voices.back().spread(0.7);
        }
        // Turns taken in order, as a conversation does.
        for (int w = 0; w < c.windowsEach; ++w)
            for (std::size_t v = 0; v < voices.size(); ++v)
                windows.add(voices[v], static_cast<int>(v));
        const auto clusters = clusterVoices(windows.items(), {});
        expectClustersAreVoices(clusters, windows.voice);
        EXPECT_EQ(std::set<int>(clusters.begin(), clusters.end()).size(), c.centres.size());
    }
}

TEST(VoiceClusteringTests, TwoVoicesHeardAtLengthNeedAHigherRatioToBeOne) {
    // Two near voices, twenty windows (a minute) each. Their whole clusters score a ratio a
    // little above the one that joins clusters: heard at length, they stay two.
    Windows windows;
    VoiceFrames a(0.12, 41), b(-0.12, 42);
    a.spread(0.7);
    b.spread(0.7);
    for (int w = 0; w < 20; ++w) {
        windows.add(a, 0);
        windows.add(b, 1);
    }
    BackgroundStats wholeA, wholeB;
    for (std::size_t i = 0; i < windows.stats.size(); ++i)
        (windows.voice[i] == 0 ? wholeA : wholeB).add(windows.stats[i]);
    ClassicDiarizer::Options options;
    options.mergeThreshold = 100;  // the Gaussians' distance allows every merge
    // Every window counts whole: made-up frames say nothing, so no window repeats another.
    options.novelDistance = 1e-9;
    const double ratio = crossLikelihood(AdaptedVoice(wholeA, options.relevance),
                                         AdaptedVoice(wholeB, options.relevance));
    options.sameVoiceRatio = ratio - options.heardVoiceRatio / 2;
    struct Case {
        const char* name;
        double heardVoiceRatio;
        std::size_t clusters;
    };
    const Case cases[] = {{"the default rise", options.heardVoiceRatio, 2}, {"without it", 0.0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options;
        o.heardVoiceRatio = c.heardVoiceRatio;
        const auto clusters = clusterVoices(windows.items(), o);
        EXPECT_EQ(std::set<int>(clusters.begin(), clusters.end()).size(), c.clusters);
        if (c.clusters == 2)
            expectClustersAreVoices(clusters, windows.voice);
    }
}

TEST(VoiceClusteringTests, NoWindowsGiveNoClusters) { EXPECT_TRUE(clusterVoices({}, {}).empty()); }

}  // namespace
}  // namespace quillmere::diarization
