/*
 * Tests speaker diarization from the bookkeeping around an engine up to whole recordings. Scripted
 * engines and a hand-moved clock show when an engine is prepared, kept or refused, and literal
 * engine results show how segments become speakers. The later tests synthesize conversations whose
 * true turn times are known and diarize them for real. Speaker labels are arbitrary, so those
 * tests first find the label covering each true turn and then compare labels with labels, never
 * with a fixed name. The last tests drive the classic engine directly, on a real recording and on
 * silence.
 */
#include "QuillmerePipeline/Speakers/SpeakerDiarizer.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "QuillmereCore/Speakers/SpeakerMatcher.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"
#include "QuillmereCore/System/QuillmereError.hpp"
#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipelineTests/Engines/SpeechScenes.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using Segment = DiarizationEngine::Segment;
using testing::TempDir;

/// An engine whose preparation and processing do what the test says, counting the calls.
struct ScriptedEngine : DiarizationEngine {
    bool failPrepare = false;
    bool failProcess = false;
    // Points at a counter owned by the test, so the count adds up over several engines made by one
    // factory. It must be set before prepare(), which dereferences it unchecked.
    int* prepares = nullptr;
    Result result;

    // Counts the call before it may throw, so a failed preparation is counted as well.
    void prepare(const std::filesystem::path&) override {
        ++*prepares;
        if (failPrepare)
            throw std::runtime_error("offline");
    }
    Result process(const std::filesystem::path&, const Progress& progress) override {
        if (failProcess)
            throw std::runtime_error("unreadable");
        // A quarter and then the whole: the diarizer's callers see these two reports as 0.25 and
        // 0.99.
        progress(1, 4);
        progress(4, 4);
        return result;
    }
};

TEST(SpeakerDiarizerTests, FailedPreparationBacksOffForSixHundredSeconds) {
    // `after` is the number of seconds between the failed preparation and the next attempt,
    // `engineAsked` whether that attempt prepares an engine again, and `backOff` whether it is
    // refused with code 30.
    struct Case {
        double after;
        bool engineAsked;
        bool backOff;
    };
    // The wait excludes its end: 599.999 s after the failure the attempt is still refused, at
    // exactly 600 s the engine is asked again.
    const Case cases[] = {{0, false, true},
                          {599, false, true},
                          {599.999, false, true},
                          {600, true, false},
                          {1000, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        int prepares = 0;
        bool failing = true;
        double now = 1000;
        SpeakerDiarizer diarizer(
            AppPaths("/nonexistent"),
            [&] {
                // A new engine for each call, taking the value `failing` has at that moment. An
                // engine made before the flag is cleared goes on failing, so the cases past the
                // wait pass only if the diarizer drops the failed engine and asks the factory
                // again.
                auto engine = std::make_shared<ScriptedEngine>();
                engine->prepares = &prepares;
                engine->failPrepare = failing;
                return engine;
            },
            [&] { return Date(now); });
        // The first failure reaches the caller as the engine's own exception; the back-off error
        // is for attempts made after it.
        EXPECT_THROW(diarizer.prepare(), std::runtime_error);
        EXPECT_EQ(prepares, 1);
        now += c.after;
        failing = false;
        // Either outcome is checked against the case: returning normally is wrong during the wait,
        // and the error is wrong after it. The engine's own runtime_error is not caught here, so
        // it would fail the test.
        try {
            diarizer.diarize("/nonexistent.m4a");
            EXPECT_FALSE(c.backOff);
        } catch (const QuillmereError& error) {
            EXPECT_TRUE(c.backOff);
            EXPECT_EQ(error.code(), 30);
            EXPECT_EQ(error.description(),
                      "話者分離のモデルを用意できなかったので、しばらく待ちます");
        }
        // One call is the failed one above. During the wait the count stays at 1, because the
        // attempt is refused without asking the engine.
        EXPECT_EQ(prepares, c.engineAsked ? 2 : 1);
    }
}

TEST(SpeakerDiarizerTests, ProcessingFailureLeavesTheEngineLoadedAndStartsNoBackOff) {
    int prepares = 0;
    // The factory hands out this same engine each time, so the test can change its behaviour
    // between calls and `prepares` counts every preparation.
    auto engine = std::make_shared<ScriptedEngine>();
    engine->prepares = &prepares;
    engine->failProcess = true;
    double now = 0;
    SpeakerDiarizer diarizer(
        AppPaths("/nonexistent"), [&] { return engine; }, [&] { return Date(now); });
    EXPECT_THROW(diarizer.diarize("/a.m4a"), std::runtime_error);
    EXPECT_THROW(diarizer.diarize("/a.m4a"), std::runtime_error);  // not code 30
    // Two failed runs but a single preparation: the engine stayed loaded after the first failure,
    // and the second run reached process() again.
    EXPECT_EQ(prepares, 1);
    engine->failProcess = false;
    std::vector<double> progress;
    diarizer.diarize("/a.m4a", [&](double f) { progress.push_back(f); });
    // The engine's 4 of 4 arrives as 0.99, and 1.0 follows as a third report, so a listener does
    // not see completion while the result is still being turned into speakers.
    EXPECT_EQ(progress, (std::vector<double>{0.25, 0.99, 1.0}));
    diarizer.unload();
    diarizer.unload();  // nothing loaded: nothing happens
    diarizer.prepare();
    // Unloading dropped the prepared engine, so prepare() has to prepare again: one call from the
    // first run and one from here.
    EXPECT_EQ(prepares, 2);
}

TEST(SpeakerDiarizerTests, SpeakersFromAnEngineResult) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    using Table = std::map<std::string, std::vector<float>>;
    struct Case {
        const char* name;
        DiarizationEngine::Result result;
        std::vector<DiarizedSpeaker> speakers;
    };
    const std::vector<float> valid{0.5f, 1.0f};
    // A segment is written as label, embedding, start, end, and a result may carry a table of
    // embeddings by label. A table entry decides even when it is unusable: zeros give no embedding
    // rather than falling back to the segment's. A segment whose end is not after its start is
    // dropped with its embedding, so a label with no other segment vanishes.
    const Case cases[] = {
        {"interleaved speakers, ids in text order",
         {{{"B", {}, 1, 2}, {"A", {}, 0, 1}, {"B", {}, 3, 4}, {"A", {}, 2, 3}}, std::nullopt},
         {{"A", std::nullopt, {{0, 1}, {2, 3}}}, {"B", std::nullopt, {{1, 2}, {3, 4}}}}},
        {"ids compare as text",
         {{{"9", {}, 0, 1}, {"10", {}, 1, 2}}, std::nullopt},
         {{"10", std::nullopt, {{1, 2}}}, {"9", std::nullopt, {{0, 1}}}}},
        {"empty segments add no turn and no speaker",
         {{{"A", valid, 1, 1}, {"B", valid, 2, 1}, {"C", {}, 0, 1}}, std::nullopt},
         {{"C", std::nullopt, {{0, 1}}}}},
        {"table entry of zeros wins over a valid segment embedding",
         {{{"A", valid, 0, 1}}, Table{{"A", {0.0f, 0.0f}}}},
         {{"A", std::nullopt, {{0, 1}}}}},
        {"speaker missing from the table takes its first non-empty segment embedding",
         {{{"A", {}, 0, 1}, {"A", valid, 1, 2}, {"A", {9.0f, 9.0f}, 2, 3}}, Table{{"B", valid}}},
         {{"A", valid, {{0, 1}, {1, 2}, {2, 3}}}}},
        {"not-a-number drops the embedding",
         {{{"A", {1.0f, nan}, 0, 1}}, std::nullopt},
         {{"A", std::nullopt, {{0, 1}}}}},
        {"no usable segments", {{}, Table{}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares embeddings exactly too, so {0.5, 1.0} has to come through as it is, not scaled
        // to unit length.
        EXPECT_EQ(SpeakerDiarizer::speakers(c.result), c.speakers);
    }
}

/// For each turn of the scene, the speaker label that covers most of it.
std::vector<std::string> labelsOfTurns(const std::vector<DiarizedSpeaker>& speakers,
                                       const testing::Scene& scene) {
    std::vector<std::string> labels;
    for (const auto& turn : scene.speech) {
        // Stays empty when no speaker overlaps the turn, so two uncovered turns get equal labels.
        std::string best;
        double most = 0;
        for (const auto& speaker : speakers) {
            // Sums over all of the speaker's turns: with 0–2 and 3–5 against a true turn of 1–4 it
            // is 1 + 1 = 2 s. Clamping each term at 0 keeps turns elsewhere in the recording from
            // subtracting.
            double overlap = 0;
            for (const auto& r : speaker.turns)
                overlap +=
                    std::max(0.0, std::min(r.upper, turn.upper) - std::max(r.lower, turn.lower));
            // Strictly more, so on a tie the speaker listed first keeps the turn.
            if (overlap > most) {
                most = overlap;
                best = speaker.label;
            }
        }
        labels.push_back(best);
    }
    return labels;
}

// Synthesizes conversations with known turns and gives each test a temporary directory of its own,
// used both for the sound files and as the diarizer's paths.
class ConversationTests : public ::testing::Test {
protected:
    // Without the speech tools the test is skipped, but where CI is exactly "true" it fails, so a
    // build machine lacking them cannot pass by skipping. Either way the test body does not run.
    void SetUp() override {
        if (!testing::speechToolsAvailable()) {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
                FAIL() << "espeak-ng and sox are needed";
            GTEST_SKIP() << "espeak-ng or sox missing";
        }
    }

    /// Builds a conversation in which turn i is spoken by voices[who[i]].
    testing::Scene conversation(const std::string& name, const std::vector<std::string>& voices,
                                const std::vector<int>& who) {
        // The line depends on the turn's position, not on the voice, and repeats after nine turns.
        // Two recordings that give a voice different positions therefore make it say different
        // words.
        static const char* lines[] = {
            "Good morning, did you sleep well last night?",
            "Yes, thank you. I slept for almost nine hours.",
            "That is wonderful. Shall we look at the plan for today?",
            "Of course. The first item is the budget for the next quarter.",
            "I think we should spend less money on travel this year.",
            "I agree, and we could meet online more often instead.",
            "Then let us write that down and move to the second item.",
            "The second item is the new office and its opening date.",
            "It should open in April if the builders finish on time.",
        };
        std::vector<testing::SceneTurn> turns;
        for (std::size_t i = 0; i < who.size(); ++i)
            turns.push_back(
                {0.8, lines[i % std::size(lines)], voices[static_cast<std::size_t>(who[i])]});
        // The name becomes the file name, so scenes made within one test need different names.
        return testing::makeScene(dir / (name + ".wav"), turns);
    }

    // Must be declared before `paths`, which is initialized from it.
    TempDir dir{"quillmere-diarize"};
    AppPaths paths{dir.path()};
};

TEST_F(ConversationTests, TwoAndThreeVoicesGiveTheirTurnsUpToRelabelling) {
    struct Case {
        const char* name;
        std::vector<std::string> voices;
        std::vector<int> who;
    };
    // The orders include a voice following itself (turns 3 and 4 of the first case) and voices
    // returning after others, so neither a change of speaker at every turn nor a new speaker at
    // each return would pass.
    const Case cases[] = {
        {"two voices", {"en-us", "en+f3"}, {0, 1, 0, 1, 1, 0}},
        {"three voices", {"en-us", "en+f3", "en+m7"}, {0, 1, 2, 0, 2, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scene = conversation(c.name, c.voices, c.who);
        SpeakerDiarizer diarizer(paths);
        const auto speakers = diarizer.diarize(scene.wav);
        const auto labels = labelsOfTurns(speakers, scene);
        // Catches a surplus speaker that covers no turn best, which the comparison of turn labels
        // below cannot see.
        EXPECT_EQ(speakers.size(), c.voices.size());
        // Same voice ⇔ same label.
        for (std::size_t i = 0; i < c.who.size(); ++i)
            for (std::size_t j = 0; j < c.who.size(); ++j)
                EXPECT_EQ(c.who[i] == c.who[j], labels[i] == labels[j]) << i << " " << j;
        for (const auto& speaker : speakers)
            EXPECT_TRUE(speaker.embedding) << speaker.label;
    }
}

TEST_F(ConversationTests, VoicePrintsAreToldApartByTheStoresMatching) {
    // The prints of one recording, taken as named people, identify the same voices in another
    // recording with other words, and each voice only as itself.
    const std::vector<std::string> voices{"en-us", "en+f3"};
    const auto first = conversation("first", voices, {0, 1, 0, 1});
    const auto second = conversation("second", voices, {1, 0, 1, 0, 1});
    SpeakerDiarizer diarizer(paths);
    const auto known = diarizer.diarize(first.wav);
    const auto heard = diarizer.diarize(second.wav);
    ASSERT_EQ(known.size(), 2u);
    ASSERT_EQ(heard.size(), 2u);
    const auto knownLabels = labelsOfTurns(known, first);
    const auto heardLabels = labelsOfTurns(heard, second);
    // Turns 0 and 1 of the first recording are voices 0 and 1, so knownLabels[voice] is that
    // voice's label. Person IDs are the voice plus one.
    std::vector<SpeakerMatcher::Candidate> people;
    for (int voice = 0; voice < 2; ++voice)
        for (const auto& s : known)
            if (s.label == knownLabels[static_cast<std::size_t>(voice)])
                people.push_back({voice + 1, *s.embedding});
    ASSERT_EQ(people.size(), 2u);
    // The two people must not match each other, or identifying a voice as one of them would prove
    // little.
    EXPECT_LT(VoicePrint::cosine(people[0].embedding, people[1].embedding),
              SpeakerRules::matchThreshold);
    for (int voice = 0; voice < 2; ++voice) {
        SCOPED_TRACE(voice);
        // Turn 0 of the second recording is voice 1, turn 1 voice 0.
        const auto& label = heardLabels[voice == 1 ? 0 : 1];
        for (const auto& s : heard)
            if (s.label == label) {
                const auto match = SpeakerMatcher::identify(*s.embedding, 60, people);
                ASSERT_TRUE(match);
                EXPECT_EQ(match->personID, voice + 1);
            }
    }
}

TEST_F(ConversationTests, OneVoiceGivesOneSpeaker) {
    // A voice's sounds differ from word to word more than two voices differ in one word: the
    // diarizer must not take the words apart as people.
    for (const std::string voice : {"en", "en+m3", "en+f3", "en-us", "en-gb-scotland"}) {
        SCOPED_TRACE(voice);
        const auto scene = conversation("alone " + voice, {voice}, {0, 0, 0, 0, 0, 0});
        const auto speakers = SpeakerDiarizer(paths).diarize(scene.wav);
        ASSERT_EQ(speakers.size(), 1u);
        EXPECT_TRUE(speakers[0].embedding);
        // Also catches a turn that nobody covers, since its label comes out empty.
        for (const auto& label : labelsOfTurns(speakers, scene))
            EXPECT_EQ(label, speakers[0].label);
    }
}

TEST_F(ConversationTests, TwoVoicesTakingTurnsGiveTwoSpeakersAtTheTurnsTimes) {
    struct Case {
        std::string first, second;
    };
    const Case cases[] = {{"en-us", "en+f3"}, {"en+m3", "en+f3"}, {"en-gb-scotland", "en+f2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " " + c.second);
        // Has to begin with 0, 1: turns 0 and 1 then stand for the two voices, and labels[who[i]]
        // below is the label expected for turn i.
        const std::vector<int> who{0, 1, 0, 1, 0, 1};
        const auto scene = conversation(c.first + "-" + c.second, {c.first, c.second}, who);
        const auto speakers = SpeakerDiarizer(paths).diarize(scene.wav);
        ASSERT_EQ(speakers.size(), 2u);
        const auto labels = labelsOfTurns(speakers, scene);
        ASSERT_NE(labels[0], labels[1]);
        for (std::size_t i = 0; i < who.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(labels[i], labels[static_cast<std::size_t>(who[i])]);
            // The turn's own speaker covers it, and starts and ends near where its sound does.
            const auto& truth = scene.speech[i];
            // The extremes are starting values for min and max. If nothing overlaps the turn they
            // remain, and all three checks below fail.
            double covered = 0, lower = 1e9, upper = -1e9;
            for (const auto& s : speakers)
                for (const auto& r : s.turns)
                    if (r.upper > truth.lower && r.lower < truth.upper) {
                        // Any overlap by the other speaker fails, however short.
                        EXPECT_EQ(s.label, labels[i]) << r.lower << "–" << r.upper;
                        covered += std::min(r.upper, truth.upper) - std::max(r.lower, truth.lower);
                        lower = std::min(lower, r.lower);
                        upper = std::max(upper, r.upper);
                    }
            // For a true turn of 2–5 s found as 1.9–3.0 and 3.2–5.1, 1.0 + 1.8 = 2.8 s is covered,
            // above the 2.4 s needed. Coverage is clipped to the turn but the outer edges are not,
            // so a piece running far past the turn fails the checks on its ends.
            EXPECT_GT(covered, 0.8 * truth.length());
            EXPECT_NEAR(lower, truth.lower, 0.3);
            EXPECT_NEAR(upper, truth.upper, 0.3);
        }
    }
}

TEST(ClassicDiarizerTests, TheRealRecordingOfOneManIsOneSpeaker) {
    const auto recording = testing::realSpeechRecording();
    if (!std::filesystem::exists(recording)) {
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "the real recording is missing: " << recording;
        GTEST_SKIP() << "the real recording is missing (scripts/setup keeps it): " << recording;
    }
    ClassicDiarizer engine;
    engine.prepare({});
    // Goes through the same conversion as the diarizer's results, so speakers are counted after
    // empty segments are dropped.
    const auto speakers = SpeakerDiarizer::speakers(engine.process(recording, {}));
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_TRUE(speakers[0].embedding);
    // He speaks from the first second to the last.
    ASSERT_FALSE(speakers[0].turns.empty());
    EXPECT_LT(speakers[0].turns.front().lower, 1.0);
    EXPECT_GT(speakers[0].turns.back().upper, 9.0);
}

TEST(ClassicDiarizerTests, SilenceHasNoSpeakers) {
    ClassicDiarizer engine;
    engine.prepare({});
    // Passes samples instead of a file: 48,000 zeros, 3 s at 16 kHz. Silence must give an empty
    // result, not an exception.
    const auto result = engine.process(std::vector<float>(16000 * 3, 0.0f), {});
    EXPECT_TRUE(SpeakerDiarizer::speakers(result).empty());
}

}  // namespace
}  // namespace quillmere
