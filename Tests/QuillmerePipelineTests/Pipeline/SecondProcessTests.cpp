// Two processes on one data root: the second finds the library's lock taken.

#include <cstdlib>
#include <future>

#include "PipelineFixture.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

namespace fs = std::filesystem;

namespace quillmere::testing {
namespace {

// Holds one pipeline in mid-transcription and meanwhile runs this same executable again as a
// second process on the same data root. The root travels in an environment variable, and a test
// filter narrows the child to the one test that reads it. The child builds its own pipeline over
// the same library and expects nothing but an idle event. The parent then checks that the waiting
// recording and chunk are untouched, opens the gate and lets its own pipeline finish both
// recordings.
constexpr const char* rootVariable = "QUILLMERE_TEST_SECOND_PIPELINE_ROOT";

/// The system engine, held inside its first transcription until the test opens the gate.
class HeldTranscriber : public FakeSystemSpeechTranscriber {
public:
    std::promise<void> entered;
    std::promise<void> gate;
    std::vector<SegmentDraft> transcribe(const fs::path& audio, std::string_view locale,
                                         const Progress& progress, std::stop_token stop) override {
        // exchange returns the old value, so the first call alone stops here and later recordings
        // pass straight through. A second pass would throw, since a promise gives its value and
        // its future once.
        if (!held_.exchange(true)) {
            entered.set_value();
            gate.get_future().wait();
        }
        return FakeSystemSpeechTranscriber::transcribe(audio, locale, progress, stop);
    }

private:
    std::atomic<bool> held_{false};
};

// The second process: run by the test below in a child of this executable.
TEST(SecondProcessTests, PipelineOfAnotherProcessGoesIdle) {
    const char* root = std::getenv(rootVariable);
    if (!root)
        GTEST_SKIP() << "started by PipelineInTwoProcessesTests only";
    std::ofstream(fs::path(root) / "second-process-ran") << "1";
    Pipeline::Services services;
    services.transcriber = std::make_shared<FakeSystemSpeechTranscriber>();
    services.whisper = std::make_shared<FakeWhisperTranscriber>();
    services.diarizer = std::make_shared<FakeSpeakerDiarizer>();
    services.languageModel = std::make_shared<ScriptedLanguageModel>();
    Pipeline pipeline(std::make_shared<Store>(AppPaths(root)), services);
    pipeline.runUntilIdle();
    EXPECT_EQ(pipeline.events()->drain(), std::vector<PipelineEvent>{PipelineEvent::idle()});
}

class PipelineInTwoProcessesTests : public PipelineFixture {};

TEST_F(PipelineInTwoProcessesTests, SecondProcessFindsTheLockTakenAndChangesNothing) {
    auto held = std::make_shared<HeldTranscriber>();
    held->languageData = true;
    // The placeholder files are no audio to convert.
    changeSettings([](AppSettings& s) { s.keepOriginal = true; });
    pipeline = makePipeline({}, held);
    const auto first = addRecording();
    pipeline->kick();
    // Once the engine has been entered, the first pipeline is at work and holds the lock. Starting
    // the child earlier would leave open which process gets it.
    held->entered.get_future().wait();

    const auto second = addRecording();
    writeAudio("chunks/c1.m4a");
    const auto chunk = *store().insertChunk(std::nullopt, "書斎", TestLibrary::fixedNow, 1, 60,
                                            std::nullopt, "chunks/c1.m4a");
    int status = -1;
    {
        ScopedEnv variable(rootVariable, library.root().c_str());
        status = runQuietly(
            {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SecondProcessTests.*"});
    }
    EXPECT_EQ(status, 0);
    // A skipped test also exits with 0, so the status alone would not show that the child got the
    // root.
    EXPECT_TRUE(fs::exists(library.root() / "second-process-ran"));
    EXPECT_EQ(recording(second.recordingID).stage, Stage::transcribe);
    EXPECT_EQ(recording(second.recordingID).attempts, 0);
    EXPECT_EQ(store().chunks({chunk}).at(0).stage, Chunk::Stage::detect);

    // The gate has to open before the wait, or the loop would stay in the first transcription.
    held->gate.set_value();
    waitForIdle();
    EXPECT_EQ(recording(first.recordingID).stage, Stage::done);
    EXPECT_EQ(recording(second.recordingID).stage, Stage::done);
}

}  // namespace
}  // namespace quillmere::testing
