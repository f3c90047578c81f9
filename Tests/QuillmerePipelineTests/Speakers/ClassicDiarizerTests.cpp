// The classic diarizer's own promises: what it holds stays bounded however long the recording,
// sound without a voice is nobody, a speaker's segments take the sound of their turns but not
// the silence beside them, and a small conversation made as the evaluation makes its
// conversations (random turns of real and generated voices) comes out right.

#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Speakers/PrintCheck.hpp"
#include "QuillmerePipeline/Speakers/VoicePrinter.hpp"
#include "QuillmerePipelineTests/Engines/SpeechScenes.hpp"
#include "QuillmerePipelineTests/Speakers/RealVoices.hpp"
#include "Support/SoundConditions.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::Sound;

constexpr double rate = 16000;

std::set<std::string> speakersOf(const DiarizationEngine::Result& result) {
    std::set<std::string> names;
    for (const auto& s : result.segments)
        names.insert(s.speaker);
    return names;
}

/// Pink noise (Paul Kellet's filter over white noise) of the given level, the same every run.
Sound pinkNoise(double seconds, float level) {
    std::mt19937 random(7);
    Sound out(static_cast<std::size_t>(seconds * rate));
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (auto& v : out) {
        const double w = static_cast<double>(random()) / 4294967295.0 * 2 - 1;
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        v = static_cast<float>(level * 0.11 * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362));
        b6 = w * 0.115926;
    }
    return out;
}

TEST(ClassicDiarizerTests, SoundWithoutAVoiceIsNobody) {
    Sound tone(static_cast<std::size_t>(60 * rate));
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(0.3 * std::sin(2 * 3.14159265358979 * 220 * i / rate));
    Sound hum(static_cast<std::size_t>(60 * rate));
    for (std::size_t i = 0; i < hum.size(); ++i) {
        double v = 0;
        for (int k = 1; k <= 6; ++k)
            v += std::sin(2 * 3.14159265358979 * 100 * k * i / rate) / k;
        hum[i] = static_cast<float>(0.1 * v);
    }
    struct Case {
        const char* name;
        Sound sound;
    };
    const Case cases[] = {{"60 s of loud pink noise", pinkNoise(60, 1.0f)},
                          {"60 s of quiet pink noise", pinkNoise(60, 0.05f)},
                          {"a steady tone", tone},
                          {"a mains hum with its overtones", hum}};
    ClassicDiarizer engine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = engine.process(c.sound, {});
        EXPECT_TRUE(speakersOf(result).empty()) << speakersOf(result).size();
    }
}

/// The voices a fresh machine has: the whisper.cpp sample (one man) and the alsa-utils voice.
class FreshMachineVoices : public ::testing::Test {
protected:
    void SetUp() override {
        testing::requireRealVoices(false);
        if (IsSkipped() || HasFatalFailure())
            return;
        jfk = testing::trimmedSound(testing::realSpeechRecording());
        for (const auto& clip : testing::alsaVoiceClips()) {
            const auto s = testing::trimmedSound(clip);
            alsa.insert(alsa.end(), s.begin(), s.end());
            alsa.resize(alsa.size() + 2400, 0.0f);
        }
    }

    Sound jfk, alsa;
};

TEST_F(FreshMachineVoices, WhatIsHeldStaysBoundedHoweverLongTheRecording) {
    // Five minutes of him with pauses; the limits made small so that they are reached: a run
    // that held every frame of speech to the end, or clustered every window, fails.
    testing::Recording talk;
    for (int i = 0; i < 25; ++i)
        talk.add(jfk, 0, 1.0);
    ClassicDiarizer::Options options;
    options.clusteredWindows = 20;
    options.settlingSeconds = 10;
    ClassicDiarizer engine(options);
    ClassicDiarizer::Statistics figures;
    const auto result = engine.process(talk.samples, {}, &figures);
    double speech = 0;
    for (const auto& t : talk.turns)
        speech += t.length();
    const auto speechFrames = static_cast<std::size_t>(speech * 100);
    ASSERT_GT(speechFrames, 20000u);
    // Every piece is still given to a speaker, though only a few were clustered.
    EXPECT_GT(figures.pieces, 100u);
    EXPECT_EQ(speakersOf(result).size(), 1u);
    // The clustering's input: the selection, thinned as the pieces grew.
    EXPECT_LE(figures.clusteredWindows, options.clusteredWindows);
    EXPECT_GT(figures.clusteredWindows, options.clusteredWindows / 4);
    EXPECT_LE(figures.mostHeldWindows, 2 * options.clusteredWindows);
    // Frames held at once: the settling time's, then at most a minute-long stretch and a block
    // of ten seconds beside it; never the whole recording's speech.
    EXPECT_LE(figures.mostHeldFrames, 1000u + 6000u + 1000u);
    EXPECT_LT(figures.mostHeldFrames, speechFrames / 2);
}

/// For each turn, the speaker whose segments cover most of it ("" when none does).
std::vector<std::string> labelsOfTurns(const DiarizationEngine::Result& result,
                                       const std::vector<TimeRange>& turns) {
    std::vector<std::string> labels;
    for (const auto& turn : turns) {
        std::map<std::string, double> overlap;
        for (const auto& s : result.segments)
            overlap[s.speaker] += std::max(0.0, std::min<double>(s.end, turn.upper) -
                                                    std::max<double>(s.start, turn.lower));
        std::string best;
        double most = 0;
        for (const auto& [name, seconds] : overlap)
            if (seconds > most) {
                most = seconds;
                best = name;
            }
        labels.push_back(best);
    }
    return labels;
}

TEST_F(FreshMachineVoices, ConversationsMadeAsTheEvaluationMakesThemComeOutRight) {
    // Turns of 1 to 20 s from where the speaker's last turn ended (from the start again when the
    // recording runs out), pauses of 0 to 2 s, with a fixed seed: the evaluation's smallest cases
    // on the voices every machine has (a generated voice as the third when espeak-ng is there),
    // as recorded, and the two real voices through the telephone's band (there the generated
    // voice is not yet told apart from the alsa-utils one).
    std::vector<Sound> wide{jfk, alsa};
    if (testing::speechToolsAvailable()) {
        testing::TempDir dir{"quillmere-classic-diarizer"};
        const auto scene = testing::makeScene(
            dir / "third.wav",
            {{0.1,
              "Good morning. Shall we look at the plan for today and the open questions? "
              "The first item is the budget for the next quarter and its limits.",
              "en+f3"}},
            0.1);
        wide.push_back(testing::trimmedSound(scene.wav));
    }
    const std::vector<Sound> narrow{testing::telephoneBand(jfk), testing::telephoneBand(alsa)};
    // A telephone line also cuts what lies below 300 Hz, as a headset does: the band's lower
    // edge is then judged to lie there too.
    const std::vector<Sound> line{testing::highPass(testing::telephoneBand(jfk), 300),
                                  testing::highPass(testing::telephoneBand(alsa), 300)};
    const std::pair<const std::vector<Sound>*, const char*> bands[] = {
        {&wide, ""}, {&narrow, " through the telephone's band"}, {&line, " through a telephone line"}};
    for (const auto& [band, heard] : bands) {
        for (std::size_t speakers = 1; speakers <= band->size(); ++speakers) {
            const auto& voices = *band;
            SCOPED_TRACE(std::to_string(speakers) + " speakers" + heard);
            std::mt19937 random(static_cast<std::uint32_t>(speakers));
            auto uniform = [&](double low, double high) {
                return low + (high - low) * static_cast<double>(random()) / 4294967296.0;
            };
            testing::Recording talk;
            std::vector<std::size_t> cursor(speakers, 0);
            std::size_t current = speakers;
            while (talk.samples.size() < static_cast<std::size_t>(60 * rate)) {
                std::size_t next =
                    static_cast<std::size_t>(uniform(0, static_cast<double>(speakers)));
                if (speakers > 1 && next == current)
                    next = (next + 1) % speakers;
                const auto& sound = voices[next];
                Sound turn(static_cast<std::size_t>(uniform(1, 20) * rate));
                for (auto& v : turn) {
                    v = sound[cursor[next]];
                    cursor[next] = (cursor[next] + 1) % sound.size();
                }
                talk.add(turn, static_cast<int>(next), current == speakers ? 0.5 : uniform(0, 2));
                current = next;
            }
            ClassicDiarizer engine;
            ClassicDiarizer::Statistics figures;
            const auto result = engine.process(talk.samples, {}, &figures);
            EXPECT_EQ(speakersOf(result).size(), speakers);
            if (band == &line) {
                EXPECT_EQ(figures.band, CepstralBand::line);
            }
            // Every turn goes to the speaker of that voice's other turns, and to no other's.
            const auto labels = labelsOfTurns(result, talk.turns);
            std::map<int, std::string> of;
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < labels.size(); ++i) {
                const auto [it, added] = of.emplace(talk.who.at(i), labels[i]);
                wrong += it->second != labels[i] ? 1 : 0;
            }
            EXPECT_LE(wrong, labels.size() / 10) << labels.size() << " turns";
        }
    }
}

/// How much of a recording's turns their own speakers hold, and how much of the pauses between
/// turns anybody holds, as shares of their time.
struct Coverage {
    double turns = 0, pauses = 0;
};

/// The coverage of the diarizer's segments, after checking that the recording gives `speakers`
/// speakers, that segments do not overlap and, when `quiet` is given, that nobody speaks in
/// the middle 2 × `quiet` seconds of the pauses between turns.
Coverage turnCoverage(const testing::Recording& talk, const Sound& samples,
                      const ClassicDiarizer::Options& options, std::size_t speakers,
                      double quiet = 0) {
    const auto result = ClassicDiarizer(options).process(samples, {});
    EXPECT_EQ(speakersOf(result).size(), speakers);
    for (std::size_t i = 1; i < result.segments.size(); ++i)
        EXPECT_LE(result.segments[i - 1].end, result.segments[i].start) << i;
    auto overlap = [](const DiarizationEngine::Segment& s, double from, double to) {
        return std::max(0.0, std::min<double>(s.end, to) - std::max<double>(s.start, from));
    };
    Coverage c;
    double pauses = 0;
    for (std::size_t t = 1; t < talk.turns.size(); ++t) {
        const double from = talk.turns[t - 1].upper, to = talk.turns[t].lower;
        const double middle = (from + to) / 2;
        pauses += to - from;
        for (const auto& s : result.segments) {
            c.pauses += overlap(s, from, to);
            if (quiet > 0) {
                EXPECT_FALSE(s.end > middle - quiet && s.start < middle + quiet)
                    << s.speaker << " " << s.start << "–" << s.end << " in the pause at " << middle;
            }
        }
    }
    c.pauses /= std::max(pauses, 1e-9);
    const auto labels = labelsOfTurns(result, talk.turns);
    double total = 0;
    for (std::size_t t = 0; t < talk.turns.size(); ++t) {
        total += talk.turns[t].length();
        for (const auto& s : result.segments)
            if (s.speaker == labels[t])
                c.turns += overlap(s, talk.turns[t].lower, talk.turns[t].upper);
    }
    c.turns /= total;
    return c;
}

TEST_F(FreshMachineVoices, TwoVoicesGivenToOneAreToldApartByTheVoicePrintsOfTheirTurns) {
    // Him and the alsa-utils voice (its clips twice over, a turn as long as his) taking turns,
    // all their speech in pieces of 1.5 s given to one voice, as a clustering that joined them
    // would leave it.
    Sound other = alsa;
    other.insert(other.end(), alsa.begin(), alsa.end());
    testing::Recording talk;
    for (int i = 0; i < 6; ++i)
        talk.add(i % 2 == 0 ? jfk : other, i % 2, 1.5);
    std::deque<diarization::Piece> pieces;
    std::vector<int> who;
    for (std::size_t t = 0; t < talk.turns.size(); ++t)
        for (double at = talk.turns[t].lower; at + 0.5 < talk.turns[t].upper; at += 1.5) {
            diarization::Piece piece;
            piece.range = {at, std::min(at + 1.5, talk.turns[t].upper)};
            piece.group = 0;
            pieces.push_back(std::move(piece));
            who.push_back(talk.who[t]);
        }
    const VoicePrinter printer;
    const diarization::Printer prints = [&](const auto& turns) {
        return printer.prints(talk.samples, turns);
    };
    struct Case {
        const char* what;
        diarization::PrintChecking how;
        bool split;
    } cases[] = {
        {"turns of 6 s and more", {.least = 6, .gapSeconds = 1, .differentCosine = 0.4}, true},
        {"turns over pauses of 2 s: each holds both voices",
         {.least = 6, .gapSeconds = 2, .differentCosine = 0.4},
         false},
        {"no prints agree that little",
         {.least = 6, .gapSeconds = 1, .differentCosine = -2, .differentShare = 0},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto checked = pieces;
        EXPECT_EQ(diarization::checkByPrints(checked, prints, c.how), c.split);
        // Each voice's pieces by group.
        std::map<int, std::map<int, int>> groupsOf;
        for (std::size_t k = 0; k < checked.size(); ++k)
            ++groupsOf[who[k]][checked[k].group];
        auto mostly = [&](int voice) {
            const auto& by = groupsOf[voice];
            const auto top = std::max_element(by.begin(), by.end(),
                                              [](auto a, auto b) { return a.second < b.second; });
            int all = 0;
            for (const auto& [group, count] : by)
                all += count;
            return std::pair{top->first, static_cast<double>(top->second) / all};
        };
        if (!c.split) {
            EXPECT_EQ(mostly(0), (std::pair{0, 1.0}));
            EXPECT_EQ(mostly(1), (std::pair{0, 1.0}));
            continue;
        }
        EXPECT_NE(mostly(0).first, mostly(1).first);
        EXPECT_GT(mostly(0).second, 0.7);
        EXPECT_GT(mostly(1).second, 0.7);
    }
}

TEST_F(FreshMachineVoices, SegmentsReachOverTheTurnsSoundButNotIntoSilenceOrANeighbour) {
    // Two voices taking turns with 1.5 s of silence between: what the detector leaves at a
    // turn's ends and in its short pauses goes to the turn's speaker, the silence to nobody.
    testing::Recording talk;
    for (int i = 0; i < 8; ++i)
        talk.add(i % 2 == 0 ? jfk : alsa, i % 2, i == 0 ? 0.5 : 1.5);
    talk.samples.resize(talk.samples.size() + static_cast<std::size_t>(rate), 0.0f);
    ClassicDiarizer::Options detectorOnly;
    detectorOnly.extendSeconds = 0;
    detectorOnly.joinSeconds = 0;
    detectorOnly.fillSeconds = 0;
    const double reached = turnCoverage(talk, talk.samples, {}, 2, 0.4).turns,
                 detected = turnCoverage(talk, talk.samples, detectorOnly, 2, 0.4).turns;
    // The detector alone leaves about a tenth of the turns' extent; reaching over the sound
    // gives back more than half of that.
    EXPECT_GT(reached, 0.94);
    EXPECT_GT(reached, detected + 0.03);
}

TEST_F(FreshMachineVoices, SpeechTheDetectorLosesToNoiseInsideATurnStaysWithItsSpeaker) {
    // The same turns under pink noise 15 dB below the speech: the detector drops the weak
    // parts of words, and the gaps they leave inside a turn are the turn's speaker's, while
    // the pauses between turns, where only the noise sounds, are taken no more than the
    // detector itself takes them.
    testing::Recording talk;
    for (int i = 0; i < 8; ++i)
        talk.add(i % 2 == 0 ? jfk : alsa, i % 2, i == 0 ? 0.5 : 1.5);
    talk.samples.resize(talk.samples.size() + static_cast<std::size_t>(rate), 0.0f);
    double power = 0, count = 0;
    for (const auto& turn : talk.turns)
        for (auto i = static_cast<std::size_t>(turn.lower * rate);
             i < static_cast<std::size_t>(turn.upper * rate); ++i, ++count)
            power += static_cast<double>(talk.samples[i]) * talk.samples[i];
    const auto noise = pinkNoise(static_cast<double>(talk.samples.size()) / rate, 1.0f);
    double noisePower = 0;
    for (const float v : noise)
        noisePower += static_cast<double>(v) * v;
    const double gain = std::sqrt(power / count / (noisePower / static_cast<double>(noise.size())) /
                                  std::pow(10.0, 1.5));
    Sound noisy = talk.samples;
    for (std::size_t i = 0; i < noisy.size(); ++i)
        noisy[i] += static_cast<float>(gain) * noise[i];
    ClassicDiarizer::Options unfilled;
    unfilled.fillSeconds = 0;
    const auto filled = turnCoverage(talk, noisy, {}, 2),
               gapped = turnCoverage(talk, noisy, unfilled, 2);
    EXPECT_GT(filled.turns, gapped.turns + 0.02) << filled.turns << " against " << gapped.turns;
    EXPECT_GT(filled.turns, 0.85);
    EXPECT_LE(filled.pauses, gapped.pauses + 0.01) << filled.pauses << " against " << gapped.pauses;
}

TEST_F(FreshMachineVoices, AVoiceWhoseLevelACompressorHoldsSteadyIsStillSomebody) {
    // Every 10 ms of his speech brought to one level, as a hard compressor does: the level
    // varies as little as steady noise's, but most frames have a pitch, and it moves. The
    // compressor lifts the recording's hum to the voice's level in every pause; the diarizer
    // takes it out, and what is left of the pauses has no pitch.
    Sound steady = jfk;
    constexpr std::size_t hop = 160;
    double loudest = 0;
    for (std::size_t at = 0; at + hop <= steady.size(); at += hop) {
        double e = 0;
        for (std::size_t i = at; i < at + hop; ++i)
            e += static_cast<double>(steady[i]) * steady[i];
        loudest = std::max(loudest, e / hop);
    }
    for (std::size_t at = 0; at + hop <= steady.size(); at += hop) {
        double e = 0;
        for (std::size_t i = at; i < at + hop; ++i)
            e += static_cast<double>(steady[i]) * steady[i];
        e /= hop;
        if (e < loudest * 1e-5)
            continue;  // pauses stay pauses
        const auto g = static_cast<float>(std::sqrt(loudest * 0.1 / e));
        for (std::size_t i = at; i < at + hop; ++i)
            steady[i] *= g;
    }
    testing::Recording talk;
    for (int i = 0; i < 4; ++i)
        talk.add(steady, 0, 1.0);
    const auto result = ClassicDiarizer().process(talk.samples, {});
    EXPECT_EQ(speakersOf(result).size(), 1u);
    double said = 0, spoken = 0;
    for (const auto& s : result.segments)
        said += s.end - s.start;
    for (const auto& t : talk.turns)
        spoken += t.length();
    EXPECT_GT(said, 0.8 * spoken);
}

}  // namespace
}  // namespace quillmere
