#include "QuillmerePipeline/Speakers/SegmentReach.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Speakers/Levels.hpp"

namespace quillmere::diarization {
namespace {

using Segment = DiarizationEngine::Segment;

/// Levels of a recording of `seconds`, 10 ms a frame: all at the pause level, with the stretches
/// given raised to their own.
struct Scene {
    static constexpr float pause = -15;  // log power of the recording's pauses
    static constexpr float speech = 5;   // of its speech and the sound beside it
    std::vector<std::uint8_t> levels;

    explicit Scene(double seconds)
        : levels(static_cast<std::size_t>(std::lround(seconds * 100)), Levels::of(pause)) {}

    Scene& sound(double from, double to, float level = speech) {
        for (auto f = std::lround(from * 100); f < std::lround(to * 100); ++f)
            levels.at(static_cast<std::size_t>(f)) = Levels::of(level);
        return *this;
    }
};

Segment segment(const std::string& speaker, double start, double end) {
    return {speaker, {}, static_cast<float>(start), static_cast<float>(end)};
}

struct Span {
    std::string speaker;
    double start = 0, end = 0;
};

std::string describe(const std::vector<Segment>& segments) {
    std::string text;
    for (const auto& s : segments)
        text += s.speaker + " " + std::to_string(s.start) + "–" + std::to_string(s.end) + "; ";
    return text;
}

void expectSpans(const std::vector<Segment>& segments, const std::vector<Span>& expected) {
    SCOPED_TRACE(describe(segments));
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(segments[i].speaker, expected[i].speaker) << "segment " << i;
        EXPECT_NEAR(segments[i].start, expected[i].start, 0.006) << "segment " << i;
        EXPECT_NEAR(segments[i].end, expected[i].end, 0.006) << "segment " << i;
    }
}

/// Quietest speech far below everything: only the pauses' level decides what sounds.
constexpr float anySpeech = -100;

TEST(SegmentReachTests, ASegmentReachesOverTheSoundBesideItAsFarAsExtendSeconds) {
    struct Case {
        const char* name;
        Scene scene;
        float quietest;
        std::vector<Span> expected;
    };
    const double louder = Scene::pause + 0.6;  // 2.6 dB above the pauses
    const double barely = Scene::pause + 0.3;  // 1.3 dB above them
    const Case cases[] = {
        {"sound 0.2 s before and 0.3 s after",
         Scene(10).sound(2.8, 4.3),
         anySpeech,
         {{"S1", 2.8, 4.3}}},
        {"sound on for seconds on both sides",
         Scene(10).sound(1, 7),
         anySpeech,
         {{"S1", 2.5, 4.5}}},
        {"nothing but the pauses beside it", Scene(10).sound(3, 4), anySpeech, {{"S1", 3, 4}}},
        {"sound more than soundDecibels above the pauses",
         Scene(10).sound(3, 4).sound(2.7, 3, static_cast<float>(louder)),
         anySpeech,
         {{"S1", 2.7, 4}}},
        {"sound less than soundDecibels above the pauses",
         Scene(10).sound(3, 4).sound(2.7, 3, static_cast<float>(barely)),
         anySpeech,
         {{"S1", 3, 4}}},
        {"sound quieter than the recording's quietest speech",
         Scene(10).sound(2.8, 4.3),
         Scene::speech + 1,
         {{"S1", 3, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Segment> segments{segment("S1", 3, 4)};
        reachSound(segments, c.scene.levels, c.quietest, {});
        expectSpans(segments, c.expected);
    }
}

TEST(SegmentReachTests, ASegmentNeverReachesIntoItsNeighbour) {
    // Sound all round them: each reaches towards the other, and the second stops where the
    // first now ends.
    const auto scene = Scene(20).sound(1, 9);
    std::vector<Segment> segments{segment("S1", 2, 3), segment("S2", 3.2, 4)};
    reachSound(segments, scene.levels, anySpeech, {});
    expectSpans(segments, {{"S1", 1.5, 3.2}, {"S2", 3.2, 4.5}});
}

TEST(SegmentReachTests, OneSpeakersSegmentsLessThanJoinSecondsApartBecomeOne) {
    // No sound between them and no gap filling: only the join decides.
    ClassicDiarizer::Options options;
    options.fillSeconds = 0;
    struct Case {
        double gap;
        const char* second;
        std::vector<Span> expected;
    };
    const Case cases[] = {
        {0.2, "S1", {{"S1", 2, 5.2}}},
        {0.28, "S1", {{"S1", 2, 5.28}}},
        {0.4, "S1", {{"S1", 2, 3}, {"S1", 3.4, 5.4}}},
        {0.2, "S2", {{"S1", 2, 3}, {"S2", 3.2, 5.2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.gap) + " s to " + c.second);
        const auto scene = Scene(10).sound(2, 3).sound(3 + c.gap, 5 + c.gap);
        std::vector<Segment> segments{segment("S1", 2, 3), segment(c.second, 3 + c.gap, 5 + c.gap)};
        reachSound(segments, scene.levels, anySpeech, options);
        expectSpans(segments, c.expected);
    }
}

TEST(SegmentReachTests, AGapOfOneSpeakersWithoutAPauseIsFilledUpToFillSeconds) {
    // The gap's frames alternate loud and quiet, as speech does that the detector half lost to
    // noise: frame by frame nothing reaches over it, but its level never stays at the pauses.
    ClassicDiarizer::Options options;
    options.extendSeconds = 0;
    auto flicker = [](Scene scene, double from, double to) {
        for (auto f = std::lround(from * 100); f < std::lround(to * 100); f += 2)
            scene.levels.at(static_cast<std::size_t>(f)) = Levels::of(Scene::speech);
        return scene;
    };
    struct Case {
        const char* name;
        Scene scene;
        double gap;
        const char* second;
        std::size_t segments;
    };
    const Case cases[] = {
        {"1 s of broken sound", flicker(Scene(10), 3, 4), 1, "S1", 1},
        {"1.9 s of broken sound", flicker(Scene(10), 3, 4.9), 1.9, "S1", 1},
        {"1 s holding a pause of 0.5 s", flicker(flicker(Scene(10), 3, 3.25), 3.75, 4), 1, "S1", 2},
        {"2.5 s of broken sound, beyond fillSeconds", flicker(Scene(10), 3, 5.5), 2.5, "S1", 2},
        {"1 s of broken sound between two speakers", flicker(Scene(10), 3, 4), 1, "S2", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scene = c.scene;
        scene.sound(2, 3).sound(3 + c.gap, 5 + c.gap);
        std::vector<Segment> segments{segment("S1", 2, 3), segment(c.second, 3 + c.gap, 5 + c.gap)};
        reachSound(segments, scene.levels, anySpeech, options);
        SCOPED_TRACE(describe(segments));
        EXPECT_EQ(segments.size(), c.segments);
    }
}

}  // namespace
}  // namespace quillmere::diarization
