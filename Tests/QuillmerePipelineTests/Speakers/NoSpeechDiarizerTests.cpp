// A recording in which nobody speaks shows no speaker: music-like chords and melodies, the steady
// noises of a room and a line, hiss and silence, as the conditions evaluation makes them. (Drums,
// a band of all instruments together and brown noise still give a speaker today; the evaluation
// reports them.)

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "Support/NoSpeechSounds.hpp"

namespace quillmere {
namespace {

TEST(NoSpeechDiarizerTests, RecordingsWithoutSpeechShowNoSpeaker) {
    const testing::NoSpeech kinds[] = {testing::NoSpeech::chords, testing::NoSpeech::melody,
                                       testing::NoSpeech::pink,   testing::NoSpeech::white,
                                       testing::NoSpeech::hum,  testing::NoSpeech::fan,
                                       testing::NoSpeech::hiss, testing::NoSpeech::silence};
    ClassicDiarizer engine;
    for (const auto kind : kinds)
        for (const std::uint64_t seed : {1u, 2u}) {
            SCOPED_TRACE(std::string(testing::name(kind)) + ", seed " + std::to_string(seed));
            const auto result = engine.process(testing::noSpeech(kind, 60, seed), {});
            std::set<std::string> speakers;
            for (const auto& s : result.segments)
                speakers.insert(s.speaker);
            EXPECT_TRUE(speakers.empty()) << speakers.size() << " speakers";
        }
}

}  // namespace
}  // namespace quillmere
