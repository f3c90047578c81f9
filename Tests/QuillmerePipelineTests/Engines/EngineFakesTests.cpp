/*
 * Runs the scripted engines directly, without the pipeline, and checks their answers, thrown
 * errors, recorded calls and counters. A test fills a fake's tables by file name, calls it as the
 * pipeline would, then reads the public fields back. The paths are never opened, as just their
 * last component serves as the key. The fakes keep their state between calls, so the order of the
 * calls decides the expected counts.
 */
#include "QuillmerePipelineTests/Engines/EngineFakes.hpp"

#include <gtest/gtest.h>

#include "QuillmereCore/System/QuillmereError.hpp"

namespace quillmere::testing {
namespace {

// The fakes stand in for the engines in the pipeline's tests; these checks keep their
// scripting honest where a wrong fake would hide a pipeline fault.

TEST(EngineFakesTests, SystemSpeechFakeHearsOnlyWhatTheRealEngineHearsHere) {
    // Without its language data the real engine transcribes American English only; the fake
    // must not hear more, or pipeline tests would pass where users lose their recordings.
    FakeSystemSpeechTranscriber apple;
    struct Case {
        const char* locale;
        bool withoutData, withData;
    };
    const Case cases[] = {{"en-US", true, true},
                          {"ja-JP", false, true},
                          {"en-GB", false, true},
                          {"fr-FR", false, false}};
    // fr-FR is not in the fake's supported list, so the language data makes no difference to it:
    // assetsInstalled catches the locale error and answers false both times.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        apple.languageData = false;
        EXPECT_EQ(apple.assetsInstalled(c.locale), c.withoutData);
        if (c.withoutData)
            EXPECT_NO_THROW(apple.transcribe("/x/a.m4a", c.locale));
        else
            EXPECT_THROW(apple.transcribe("/x/a.m4a", c.locale), TranscribeError);
        apple.languageData = true;
        EXPECT_EQ(apple.assetsInstalled(c.locale), c.withData);
    }
    // The loop leaves the data installed, and installAssets would then return early without
    // reporting any progress.
    apple.languageData = false;
    std::vector<double> progress;
    apple.installAssets("ja-JP", [&](double f) { progress.push_back(f); });
    EXPECT_EQ(progress, std::vector<double>{1.0});
    EXPECT_NO_THROW(apple.transcribe("/x/a.m4a", "ja-JP"));
    EXPECT_THROW(apple.installAssets("fr-FR"), TranscribeError);
}

TEST(EngineFakesTests, ScriptedAnswersFailuresAndCallsAreKept) {
    FakeSystemSpeechTranscriber apple;
    apple.files.replies["a.m4a"] = {{0, 1, "hello"}};
    apple.files.failures["b.m4a"] =
        std::make_exception_ptr(TranscribeError(TranscribeError::Kind::assetsMissing, "en-US"));
    EXPECT_EQ(apple.transcribe("/x/a.m4a", "en-US"), (std::vector<SegmentDraft>{{0, 1, "hello"}}));
    EXPECT_THROW(apple.transcribe("/x/b.m4a", "en-US"), TranscribeError);
    EXPECT_THROW(apple.transcribe("/x/a.m4a", "ja-JP"), TranscribeError);
    EXPECT_TRUE(apple.transcribe("/x/c.m4a", "en-US").empty());
    // A call is recorded before its outcome is known, so the scripted failure for b.m4a and the
    // ja-JP call that lacked its language data are both listed.
    EXPECT_EQ(apple.files.calls, (std::vector<std::string>{"a.m4a", "b.m4a", "a.m4a", "c.m4a"}));
    EXPECT_FALSE(apple.assetsInstalled("ja-JP"));

    FakeWhisperTranscriber whisper;
    std::vector<double> progress;
    whisper.transcribe("/x/a.m4a", "ja-JP", "v1", [&](double f) { progress.push_back(f); });
    whisper.transcribe("/x/a.m4a", "ja-JP", "v1");
    whisper.transcribe("/x/a.m4a", "ja-JP", "v2");
    // The second v1 call finds its variant loaded; the first call and the change to v2 are the two
    // loads.
    EXPECT_EQ(whisper.loads, 2);
    EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
    whisper.unload();
    whisper.unload();
    // The second unload finds nothing loaded and is not counted.
    EXPECT_EQ(whisper.unloads, 1);

    FakeSpeakerDiarizer diarizer;
    diarizer.prepareFailure = std::make_exception_ptr(QuillmereError(30, "wait"));
    EXPECT_THROW(diarizer.diarize("/x/a.m4a"), QuillmereError);
    diarizer.prepareFailure = nullptr;
    EXPECT_TRUE(diarizer.diarize("/x/a.m4a").empty());
    // The failed prepare leaves the fake unloaded, so the next diarize prepares again by itself:
    // one failure and one success make two.
    EXPECT_EQ(diarizer.prepares, 2);

    FakeSpeechDetector detector;
    detector.files.replies["a.m4a"] = {{1, 2}};
    EXPECT_EQ(detector.detect("/y/a.m4a"), (std::vector<TimeRange>{{1, 2}}));
}

}  // namespace
}  // namespace quillmere::testing
