// The voice printer on real voices (the whisper.cpp sample's man, the alsa-utils voice) and
// generated ones: one voice's prints stay above the fixed match threshold however it is heard,
// different voices' prints stay below it, and the speaker stage hands on no other print.

#include "QuillmerePipeline/Speakers/VoicePrinter.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "QuillmereCore/Speakers/SpeakerMatcher.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Speakers/SpeakerDiarizer.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "QuillmerePipeline/Pipeline/Pipeline.hpp"
#include "QuillmerePipelineTests/Speakers/RealVoices.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere {
namespace {

using testing::Recording;
using testing::Sound;

Sound repeated(const Sound& sound, int times) {
    Sound out;
    for (int i = 0; i < times; ++i) {
        out.insert(out.end(), sound.begin(), sound.end());
        out.resize(out.size() + 8000, 0.0f);
    }
    return out;
}

class VoicePrinterTests : public ::testing::Test {
protected:
    void SetUp() override {
        testing::requireRealVoices(true);
        if (IsSkipped() || HasFatalFailure())
            return;
        jfk = testing::trimmedSound(testing::realSpeechRecording());
        for (const auto& clip : testing::alsaVoiceClips())
            alsa.push_back(testing::trimmedSound(clip));
    }

    /// The alsa-utils voice saying the clips from `first` to `last`, again and again, for about
    /// `seconds`.
    Sound alsaVoice(std::size_t first, std::size_t last, double seconds) const {
        Sound out;
        for (std::size_t k = first; out.size() < seconds * 16000; k = k == last ? first : k + 1) {
            out.insert(out.end(), alsa[k].begin(), alsa[k].end());
            out.resize(out.size() + 2400, 0.0f);
        }
        return out;
    }

    /// The sound written to a file and turned by sox or the product's AAC into what `how` says,
    /// read back as the engines hear it.
    Sound heard(const Sound& sound, const std::string& how) {
        const auto plain = dir / ("plain-" + how + ".wav");
        Recording r;
        r.add(sound, 0, 0);
        r.write(plain);
        const auto out = dir / ("heard-" + how + (how == "aac" ? ".m4a" : ".wav"));
        if (how == "8k") {
            testing::sox({plain.string(), "-r", "8000", out.string()});
        } else if (how == "noise") {
            // Pink noise 20 dB under the speech's level.
            const auto noise = dir / "pink.wav";
            testing::sox({"-n", "-r", "16000", "-c", "1", noise.string(), "synth",
                          std::to_string(sound.size() / 16000.0 + 2), "pinknoise", "vol", "-32dB"});
            testing::sox({"-m", "-v", "1", plain.string(), "-v", "1", noise.string(), out.string(),
                          "trim", "0", std::to_string(sound.size() / 16000.0 + 1)});
        } else if (how == "aac") {
            AudioArchiver::convertToAAC(plain, out);
        } else {
            return sound;
        }
        return SpeechAudio(out).readAll();
    }

    Sound spoken(const std::string& voice) {
        const auto wav = dir / ("espeak-" + voice + ".wav");
        testing::speak("We met on Tuesday to talk about the budget for next year, and everybody "
                       "agreed that the new office should open in the spring. Then we went "
                       "through the list of open questions one by one, and wrote down who would "
                       "answer each of them before the next meeting.",
                       wav, voice);
        return repeated(testing::trimmedSound(wav), 2);
    }

    testing::TempDir dir{"quillmere-voice-printer"};
    Sound jfk;
    std::vector<Sound> alsa;
    const VoicePrinter printer;
};

TEST_F(VoicePrinterTests, TheShippedModelGivesUnitPrintsOfItsOwnLength) {
    EXPECT_EQ(VoicePrinterModel::trained().rows() + 1, VoicePrinter::printLength);
    const auto print = printer.print(repeated(jfk, 3));
    ASSERT_EQ(print.size(), VoicePrinter::printLength);
    float length = 0;
    for (float v : print)
        length += v * v;
    EXPECT_NEAR(length, 1.0f, 1e-5f);
}

TEST_F(VoicePrinterTests, OneVoiceStaysAboveTheMatchThresholdHoweverItIsHeard) {
    const Sound him = repeated(jfk, 3);
    const auto known = printer.print(him);
    struct Case {
        const char* name;
        std::vector<float> a, b;
    };
    const Case cases[] = {
        {"him at 8 kHz", known, printer.print(heard(him, "8k"))},
        {"him under pink noise", known, printer.print(heard(him, "noise"))},
        {"him through the product's AAC", known, printer.print(heard(him, "aac"))},
        {"him quieter and moving", known, printer.print(testing::withGainRamps(him))},
        // Other words of the same voice. (The whisper.cpp sample holds too few words for two
        // prints: the rules ask for 20 and 30 s of speech, and five seconds of words say less.)
        {"the alsa voice's first clips against its last", printer.print(alsaVoice(0, 3, 25)),
         printer.print(heard(alsaVoice(4, 7, 25), "8k"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.a.size(), VoicePrinter::printLength);
        ASSERT_EQ(c.b.size(), VoicePrinter::printLength);
        EXPECT_GE(VoicePrint::cosine(c.a, c.b), SpeakerRules::matchThreshold);
    }
}

TEST_F(VoicePrinterTests, DifferentVoicesStayBelowTheMatchThreshold) {
    const std::map<std::string, std::vector<float>> prints{
        {"him", printer.print(repeated(jfk, 3))},
        {"him through AAC", printer.print(heard(repeated(jfk, 3), "aac"))},
        {"the alsa voice", printer.print(alsaVoice(0, 7, 30))},
        {"the alsa voice at 8 kHz", printer.print(heard(alsaVoice(0, 7, 30), "8k"))},
        {"espeak en-us", printer.print(spoken("en-us"))},
        {"espeak en+f3", printer.print(spoken("en+f3"))},
    };
    auto who = [](const std::string& name) { return name.substr(0, name.find(" through")); };
    for (const auto& [a, pa] : prints)
        for (const auto& [b, pb] : prints) {
            if (a >= b || who(a) == who(b) || a.starts_with(b) || b.starts_with(a))
                continue;
            SCOPED_TRACE(a + " / " + b);
            ASSERT_EQ(pa.size(), VoicePrinter::printLength);
            EXPECT_LT(VoicePrint::cosine(pa, pb), SpeakerRules::matchThreshold);
        }
}

TEST_F(VoicePrinterTests, EachSpeakersPrintIsMeasuredFromItsTurnsInTheFile) {
    Recording talk;
    for (int i = 0; i < 3; ++i) {
        talk.add(jfk, 0, 1.0);
        talk.add(alsaVoice(static_cast<std::size_t>(i) * 2, 7, 10), 1, 0.5);
    }
    const auto wav = dir / "talk.wav";
    talk.write(wav);
    std::map<std::string, std::vector<TimeRange>> turns;
    for (std::size_t k = 0; k < talk.turns.size(); ++k)
        turns[talk.who[k] == 0 ? "A" : "B"].push_back(talk.turns[k]);
    // Turns past the end of the file hold no sound, and a moment is too little for a print.
    turns["past the end"] = {{1000, 1010}};
    turns["a moment"] = {{talk.turns.at(0).lower, talk.turns.at(0).lower + 0.2}};

    const auto prints = printer.prints(wav, turns);
    ASSERT_TRUE(prints.contains("A"));
    ASSERT_TRUE(prints.contains("B"));
    EXPECT_FALSE(prints.contains("past the end"));
    EXPECT_FALSE(prints.contains("a moment"));
    const auto him = printer.print(repeated(jfk, 3));
    const auto other = printer.print(alsaVoice(0, 7, 30));
    EXPECT_GE(VoicePrint::cosine(prints.at("A"), him), SpeakerRules::matchThreshold);
    EXPECT_LT(VoicePrint::cosine(prints.at("A"), other), SpeakerRules::matchThreshold);
    EXPECT_GE(VoicePrint::cosine(prints.at("B"), other), SpeakerRules::matchThreshold);
    EXPECT_LT(VoicePrint::cosine(prints.at("B"), him), SpeakerRules::matchThreshold);
    EXPECT_TRUE(printer.prints(wav, {}).empty());
    // The sound held in memory gives the file's prints (the file holds it in 16 bits).
    const auto held = printer.prints(talk.samples, turns);
    ASSERT_EQ(held.size(), prints.size());
    for (const auto& [id, print] : prints)
        EXPECT_GT(VoicePrint::cosine(held.at(id), print), 0.99f) << id;
    EXPECT_TRUE(printer.print(Sound(16000 * 5, 0.0f)).empty());
}

/// An engine that finds one speaker over the whole file and gives a print of its own form.
struct OnePrintEngine : DiarizationEngine {
    float seconds = 0;
    void prepare(const std::filesystem::path&) override {}
    Result process(const std::filesystem::path&, const Progress& progress) override {
        progress(1, 1);
        Result r;
        r.segments.push_back({"S0", {0.5f, 0.5f, 0.5f}, 0, seconds});
        r.speakerEmbeddings = std::map<std::string, std::vector<float>>{{"S0", {1, 2, 3}}};
        return r;
    }
};

TEST_F(VoicePrinterTests, TheSpeakerStageHandsOnThePrintersPrintsOnly) {
    Recording one;
    one.add(repeated(jfk, 3), 0, 0.5);
    const auto wav = dir / "one.wav";
    one.write(wav);
    auto engine = std::make_shared<OnePrintEngine>();
    engine->seconds = static_cast<float>(one.samples.size() / 16000.0);
    SpeakerDiarizer diarizer(
        AppPaths(dir.path()), [&] { return engine; }, &Date::now, SpeakerDiarizer::voicePrinter());
    std::vector<double> progress;
    const auto speakers = diarizer.diarize(wav, [&](double f) { progress.push_back(f); });
    ASSERT_EQ(speakers.size(), 1u);
    ASSERT_TRUE(speakers[0].embedding);
    // The file holds the sound in 16 bits: all but the same print.
    EXPECT_GT(VoicePrint::cosine(*speakers[0].embedding, printer.print(one.samples)), 0.99f);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);

    // A speaker whose turns hold too little sound for a print keeps none: never the engine's.
    engine->seconds = 0.3f;
    const auto short_ = diarizer.diarize(wav);
    ASSERT_EQ(short_.size(), 1u);
    EXPECT_FALSE(short_[0].embedding);
}

TEST_F(VoicePrinterTests, AVoiceOfAnOlderFormIsMeasuredAgainFromItsRecording) {
    testing::TestLibrary library;
    Store& store = library.store();
    Recording first;
    first.add(repeated(jfk, 3), 0, 1.0);
    const auto wav = dir / "first.wav";
    first.write(wav);
    auto kept = library.newRecording();
    const auto audio = library.paths().audioURL(kept.audioPath);
    ASSERT_TRUE(audio);
    std::filesystem::create_directories(audio->parent_path());
    AudioArchiver::convertToAAC(wav, *audio);
    const auto one = library.addRecording(kept).conversationID;
    // Named when prints were of another form.
    DiarizedSpeaker him;
    him.label = "S1";
    him.embedding = std::vector<float>{0.5f, 0.5f, 0.5f};
    him.turns = first.turns;
    store.saveSpeakers(one, {him}, testing::TestLibrary::fixedNow);
    const auto person = store.createPerson("ジョン", testing::TestLibrary::fixedNow, std::nullopt,
                                           testing::TestLibrary::fixedNow);
    store.assignVoices({store.conversationSpeakers(one).at(0).id}, person);
    // A conversation of the current form, then the speaker stage's look at the older voices.
    const auto two = library.addRecording().conversationID;
    DiarizedSpeaker other;
    other.label = "S1";
    other.embedding = printer.print(alsaVoice(0, 7, 30));
    other.turns = {{0, 30}};
    store.saveSpeakers(two, {other}, testing::TestLibrary::fixedNow);
    EXPECT_TRUE(store.people().at(0).printOutdated);

    Pipeline pipeline(library.shared());
    pipeline.remeasureVoicePrints();
    const auto voice = store.conversationSpeakers(one).at(0);
    ASSERT_TRUE(voice.embedding);
    ASSERT_EQ(voice.embedding->size(), VoicePrinter::printLength);
    EXPECT_GE(VoicePrint::cosine(*voice.embedding, printer.print(repeated(jfk, 3))),
              SpeakerRules::matchThreshold);
    const auto people = store.people();
    EXPECT_FALSE(people.at(0).printOutdated);
    ASSERT_TRUE(people.at(0).embedding);
    EXPECT_EQ(people.at(0).embedding->size(), VoicePrinter::printLength);
}

}  // namespace
}  // namespace quillmere
