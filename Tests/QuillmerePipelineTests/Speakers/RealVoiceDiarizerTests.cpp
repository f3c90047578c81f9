// The diarizer on real human voices: one man's recording repeated, heard as a laptop would hear
// it, a second real speaker taking turns with him, and his print recognised in the next recording.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "QuillmereCapture/Audio/ChunkFormat.hpp"
#include "QuillmereCapture/Chunks/ChunkPipeline.hpp"
#include "QuillmereCapture/Chunks/ChunkWriter.hpp"
#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCore/Speakers/SpeakerMatcher.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Audio/AudioStitcher.hpp"
#include "QuillmerePipeline/Speakers/SpeakerDiarizer.hpp"
#include "QuillmerePipelineTests/Speakers/RealVoices.hpp"
#include "QuillmerePipelineTests/Engines/SpeechScenes.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere {
namespace {

using testing::Recording;
using testing::Sound;

/// For each turn, the label of the speaker whose turns cover most of it ("" when none does).
std::vector<std::string> labelsOfTurns(const std::vector<DiarizedSpeaker>& speakers,
                                       const std::vector<TimeRange>& turns) {
    std::vector<std::string> labels;
    for (const auto& turn : turns) {
        std::string best;
        double most = 0;
        for (const auto& speaker : speakers) {
            double overlap = 0;
            for (const auto& r : speaker.turns)
                overlap +=
                    std::max(0.0, std::min(r.upper, turn.upper) - std::max(r.lower, turn.lower));
            if (overlap > most) {
                most = overlap;
                best = speaker.label;
            }
        }
        labels.push_back(best);
    }
    return labels;
}

class RealVoiceTests : public ::testing::Test {
protected:
    void SetUp() override {
        testing::requireRealVoices(true);
        if (IsSkipped() || HasFatalFailure())
            return;
        jfk = testing::trimmedSound(testing::realSpeechRecording());
        for (const auto& clip : testing::alsaVoiceClips())
            alsa.push_back(testing::trimmedSound(clip));
    }

    /// `clips` of the alsa-utils voice from the `first`, a short breath between them.
    Sound alsaTurn(std::size_t first, std::size_t clips) const {
        Sound turn;
        for (std::size_t k = 0; k < clips; ++k) {
            const auto& clip = alsa[(first + k) % alsa.size()];
            turn.insert(turn.end(), clip.begin(), clip.end());
            turn.resize(turn.size() + 2400, 0.0f);  // 0.15 s
        }
        return turn;
    }

    std::vector<DiarizedSpeaker> diarize(const std::filesystem::path& file) {
        return SpeakerDiarizer(paths).diarize(file);
    }

    testing::TempDir dir{"quillmere-real-voices"};
    AppPaths paths{dir.path()};
    Sound jfk;
    std::vector<Sound> alsa;
};

TEST_F(RealVoiceTests, OneManRepeatedWithPausesIsOneSpeakerHoweverHeard) {
    // Six times the same sentence puts the same words at the same places: a diarizer that follows
    // the words rather than the voice finds one "speaker" per place in the sentence.
    Recording six;
    for (int i = 0; i < 6; ++i)
        six.add(jfk, 0, 2.0);
    const auto plain = dir / "six.wav";
    six.write(plain);
    Recording ramped = six;
    ramped.samples = testing::withGainRamps(six.samples);
    const auto ramps = dir / "ramps.wav";
    ramped.write(ramps);
    const auto narrow = dir / "narrow.wav";
    testing::sox({plain.string(), "-r", "8000", narrow.string()});
    const auto pink = dir / "pink.wav", noisy = dir / "noisy.wav";
    testing::sox({"-n", "-r", "16000", "-c", "1", pink.string(), "synth", "90", "pinknoise", "vol",
                  "-34dB"});
    testing::sox({"-m", "-v", "1", plain.string(), "-v", "1", pink.string(), noisy.string(), "trim",
                  "0", std::to_string(six.samples.size() / 16000.0 + 1)});
    struct Case {
        const char* name;
        std::filesystem::path file;
    };
    const Case cases[] = {{"as recorded", plain},
                          {"through an 8 kHz line", narrow},
                          {"under pink noise at -34 dB", noisy},
                          {"with the level swinging by 12 dB", ramps}};
    std::optional<std::vector<float>> asRecorded;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto speakers = diarize(c.file);
        ASSERT_EQ(speakers.size(), 1u);
        ASSERT_TRUE(speakers[0].embedding);
        // However he is heard, his print stays his.
        if (!asRecorded)
            asRecorded = speakers[0].embedding;
        EXPECT_GE(VoicePrint::cosine(*asRecorded, *speakers[0].embedding),
                  SpeakerRules::matchThreshold);
        // Every repetition is heard, most of it as speech.
        for (const auto& label : labelsOfTurns(speakers, six.turns))
            EXPECT_EQ(label, speakers[0].label);
        EXPECT_GT(speakers[0].speechSeconds(), 6 * 7.0);
    }
}

/// The file cut into chunk files by the recorder's own capture path, as a microphone delivers it
/// (buffers of 4096 frames stamped by their place, from `start`); returns the chunks made.
std::vector<FinishedChunk> recordedAsChunks(const std::filesystem::path& input,
                                            const std::filesystem::path& folder, Date start) {
    std::vector<FinishedChunk> chunks;
    ChunkPipeline pipeline(std::make_unique<ChunkWriter>(
        folder, [&](const FinishedChunk& chunk) { chunks.push_back(chunk); }));
    const auto reader = AudioFileReader::open(input);
    const AudioFormat& format = reader->processingFormat();
    while (reader->framePosition() < reader->length()) {
        const Date time{start.secondsSince1970 +
                        static_cast<double>(reader->framePosition()) / format.sampleRate};
        AudioBuffer buffer(format, 4096);
        reader->read(buffer);
        if (buffer.frameLength() == 0)
            break;
        pipeline.input(buffer, time);
    }
    pipeline.stop();
    return chunks;
}

TEST_F(RealVoiceTests, OneManRepeatedIsOneSpeakerThroughTheRecordersChunksAndAsASentFile) {
    // Fifty seconds of a quiet room first, so that the recorder's cut at 120 s falls inside a
    // repetition and both chunk files hold some of him.
    Recording six;
    six.samples.resize(52 * 16000, 0.0f);
    for (int i = 0; i < 6; ++i)
        six.add(jfk, 0, 2.0);
    const auto plain = dir / "six.wav";
    six.write(plain);
    const auto room = dir / "room.wav", heard = dir / "heard.wav", mic = dir / "mic.wav";
    const auto seconds = std::to_string(six.samples.size() / 16000.0 + 1);
    testing::sox({"-n", "-r", "16000", "-c", "1", room.string(), "synth", seconds, "pinknoise",
                  "vol", "-50dB"});
    testing::sox({"-m", "-v", "1", plain.string(), "-v", "1", room.string(), heard.string()});
    // As a sound server hands a microphone over: 48 kHz, two channels.
    testing::sox({heard.string(), "-r", "48000", "-c", "2", mic.string()});

    const Date start{1'800'000'000};
    const auto folder = dir / "chunks";
    std::filesystem::create_directories(folder);
    const auto chunks = recordedAsChunks(mic, folder, start);
    ASSERT_EQ(chunks.size(), 2u);
    std::vector<AudioStitcher::Part> parts;
    for (const auto& chunk : chunks)
        parts.push_back({chunk.url, chunk.startedAt, chunk.duration});
    // The library joins the chunks it received as they came: the same files, stitched.
    const auto joined = dir / "joined.m4a";
    AudioStitcher::stitch(parts, start, chunks.back().startedAt.adding(chunks.back().duration),
                          joined);
    // The WAV file sent from the recorder's command line: it makes AAC of it (as of every format
    // it does not send as it is), and the library keeps what arrives.
    const auto sent = dir / "sent.m4a";
    AudioArchiver::convert(plain, sent, ChunkFormat::fileSettings());

    struct Case {
        const char* name;
        std::filesystem::path file;
    };
    for (const auto& c : {Case{"recorded in chunks", joined}, Case{"sent as a file", sent}}) {
        SCOPED_TRACE(c.name);
        const auto speakers = diarize(c.file);
        ASSERT_EQ(speakers.size(), 1u);
        for (const auto& label : labelsOfTurns(speakers, six.turns))
            EXPECT_EQ(label, speakers[0].label);
        EXPECT_GT(speakers[0].speechSeconds(), 6 * 7.0);
    }
}

TEST_F(RealVoiceTests, TwoRealVoicesTakingTurnsGiveTwoSpeakersWithTheirTurns) {
    Recording talk;
    for (std::size_t i = 0; i < 3; ++i) {
        talk.add(jfk, 0, 1.0);
        talk.add(alsaTurn(i * 4, 4), 1, 1.0);
    }
    const auto file = dir / "abab.wav";
    talk.write(file);
    const auto speakers = diarize(file);
    ASSERT_EQ(speakers.size(), 2u);
    const auto labels = labelsOfTurns(speakers, talk.turns);
    ASSERT_NE(labels[0], labels[1]);
    for (std::size_t i = 0; i < talk.turns.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(labels[i], labels[static_cast<std::size_t>(talk.who[i])]);
        // Nothing of the other speaker lies inside the turn.
        for (const auto& s : speakers)
            for (const auto& r : s.turns) {
                if (r.upper > talk.turns[i].lower + 0.1 && r.lower < talk.turns[i].upper - 0.1) {
                    EXPECT_EQ(s.label, labels[i]) << r.lower << "–" << r.upper;
                }
            }
    }
}

TEST_F(RealVoiceTests, OneSentenceLoopedManyTimesStaysOneVoice) {
    // The same sound again and again (a looped announcement, a recording played over and over)
    // makes clusters of one place in the sentence that hold many copies of a few seconds: they
    // must not count as much speech, or each place becomes a voice of its own.
    Recording alone, withOther;
    for (std::size_t i = 0; i < 30; ++i) {
        alone.add(jfk, 0, 1.0);
        withOther.add(jfk, 0, 1.0);
        withOther.add(alsaTurn(0, 8), 1, 1.0);
    }
    struct Case {
        const char* name;
        const Recording& recording;
        std::size_t speakers;
    };
    for (const auto& c :
         {Case{"alone", alone, 1}, Case{"taking turns with another voice", withOther, 2}}) {
        SCOPED_TRACE(c.name);
        const auto file = dir / "looped.wav";
        c.recording.write(file);
        const auto speakers = diarize(file);
        ASSERT_EQ(speakers.size(), c.speakers);
        const auto labels = labelsOfTurns(speakers, c.recording.turns);
        if (c.speakers == 2) {
            ASSERT_NE(labels.at(0), labels.at(1));
        }
        for (std::size_t i = 0; i < labels.size(); ++i)
            EXPECT_EQ(labels[i], labels.at(static_cast<std::size_t>(c.recording.who.at(i)))) << i;
    }
}

TEST_F(RealVoiceTests, ThreeGeneratedVoicesOverNinetySecondsGiveThree) {
    static const char* lines[] = {
        "Good morning, did you sleep well last night? I hope the room was quiet enough.",
        "Yes, thank you. I slept for almost nine hours and feel ready for the day.",
        "That is wonderful. Shall we look at the plan for today and the open questions?",
        "Of course. The first item is the budget for the next quarter and its limits.",
        "I think we should spend less money on travel this year than we did last year.",
        "I agree, and we could meet online more often instead of flying to every meeting.",
        "Then let us write that down and move to the second item on the list.",
        "The second item is the new office and its opening date in the spring.",
        "It should open in April if the builders finish on time, which they promised.",
    };
    const std::vector<std::string> voices{"en-us", "en+f3", "en+m7"};
    std::vector<testing::SceneTurn> turns;
    std::vector<int> who;
    for (int i = 0; i < 18; ++i) {
        const int speaker = (i * 7 / 3) % 3;  // runs of one, two and three turns
        who.push_back(speaker);
        turns.push_back(
            {0.8, lines[i % std::size(lines)], voices[static_cast<std::size_t>(speaker)]});
    }
    const auto scene = testing::makeScene(dir / "three.wav", turns);
    ASSERT_GT(scene.duration, 80.0);
    const auto speakers = diarize(scene.wav);
    ASSERT_EQ(speakers.size(), 3u);
    const auto labels = labelsOfTurns(speakers, scene.speech);
    for (std::size_t i = 0; i < who.size(); ++i)
        for (std::size_t j = 0; j < who.size(); ++j)
            EXPECT_EQ(who[i] == who[j], labels[i] == labels[j]) << i << " " << j;
}

TEST_F(RealVoiceTests, APersonNamedOnOneRecordingIsSuggestedInTheNextAndNotForAnotherVoice) {
    // The first conversation: he speaks, the other voice answers.
    Recording first;
    for (std::size_t i = 0; i < 3; ++i) {
        first.add(jfk, 0, 1.0);
        first.add(alsaTurn(i * 8, 8), 1, 1.0);
    }
    // The next one: the other voice opens, the turns are longer, the sound is quieter.
    Recording next;
    for (std::size_t i = 0; i < 4; ++i) {
        Sound quieter = alsaTurn(i * 3, 10);
        for (auto& v : quieter)
            v *= 0.5f;
        next.add(quieter, 1, 1.5);
        quieter = jfk;
        for (auto& v : quieter)
            v *= 0.5f;
        next.add(quieter, 0, 1.5);
    }
    first.write(dir / "first.wav");
    next.write(dir / "next.wav");

    testing::TestLibrary library;
    auto& store = library.store();
    const auto one = library.addRecording().conversationID;
    const auto two = library.addRecording().conversationID;
    store.saveSpeakers(one, diarize(dir / "first.wav"), testing::TestLibrary::fixedNow);
    auto voices = store.conversationSpeakers(one);
    ASSERT_EQ(voices.size(), 2u);
    // Speaker 1 is the first to speak: him.
    const auto& him = voices[0].ordinal == 1 ? voices[0] : voices[1];
    const auto person = store.createPerson("ジョン", testing::TestLibrary::fixedNow, std::nullopt,
                                           testing::TestLibrary::fixedNow);
    store.assignVoices({him.id}, person);

    store.saveSpeakers(two, diarize(dir / "next.wav"), testing::TestLibrary::fixedNow);
    voices = store.conversationSpeakers(two);
    ASSERT_EQ(voices.size(), 2u);
    for (const auto& voice : voices) {
        SCOPED_TRACE(voice.ordinal);
        // The other voice opens the next conversation: speaker 2 is him.
        if (voice.ordinal == 2) {
            EXPECT_EQ(voice.personID, person);
            EXPECT_EQ(voice.assignedBy, ConversationSpeaker::AssignedBy::auto_);
        } else {
            EXPECT_EQ(voice.personID, std::nullopt) << voice.similarity.value_or(-1);
        }
        EXPECT_GE(voice.speechSeconds, SpeakerRules::minIdentifySeconds);
    }
}

}  // namespace
}  // namespace quillmere
