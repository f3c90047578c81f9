// The pipeline's own work per recording (store reads and writes, stage bookkeeping, events,
// speaker matching, file handling), with engines that answer at once: what it adds on top of
// the engines' time.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QuillmerePipeline/Pipeline/Pipeline.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;

namespace {

/// Lines every five seconds of the audio, as an engine gives them.
std::vector<SegmentDraft> linesFor(double seconds) {
    std::vector<SegmentDraft> lines;
    // Only whole five-second steps get a line: 600 seconds give 120 lines, the last from 595 to
    // 599.5, while a shorter remainder gets none and audio under five seconds gives an empty list.
    for (double t = 0; t + 5 <= seconds; t += 5)
        lines.push_back({t, t + 4.5, "今日は来月の予定と予算について順番に確認していきます"});
    return lines;
}

// A speech engine whose lines are made in the constructor, so that a transcription costs only the
// progress calls and a copy. It accepts any locale as it stands and reports its assets as
// installed.
class InstantSystemSpeech : public SystemSpeechTranscribing {
public:
    explicit InstantSystemSpeech(double seconds) : lines_(linesFor(seconds)) {}
    std::string resolveLocale(std::string_view id) const override { return std::string(id); }
    bool assetsInstalled(std::string_view) const override { return true; }
    void installAssets(std::string_view, const Progress&) override {}
    std::vector<SegmentDraft> transcribe(const std::filesystem::path&, std::string_view,
                                         const Progress& progress, std::stop_token) override {
        // An engine reports often; the throttle keeps the events down.
        for (int i = 0; progress && i < 1000; ++i)
            progress(i / 1000.0);
        // Returned as a copy, since the same engine serves the recording of every iteration.
        return lines_;
    }

private:
    std::vector<SegmentDraft> lines_;
};

// Gives the same lines as the other engine for the same length, so a recording gets two equal
// transcripts.
class InstantWhisper : public WhisperTranscribing {
public:
    explicit InstantWhisper(double seconds) : lines_(linesFor(seconds)) {}
    std::vector<SegmentDraft> transcribe(const std::filesystem::path&, std::string_view,
                                         std::string_view, const Progress& progress,
                                         std::stop_token) override {
        // An empty callback ends the loop at once; otherwise it gets 1,000 reports, from 0 to
        // 0.999.
        for (int i = 0; progress && i < 1000; ++i)
            progress(i / 1000.0);
        return lines_;
    }
    void unload() override {}

private:
    std::vector<SegmentDraft> lines_;
};

/// Four voices taking turns every 30 seconds.
class InstantDiarizer : public SpeakerDiarizing {
public:
    explicit InstantDiarizer(double seconds) {
        for (int s = 0; s < 4; ++s) {
            DiarizedSpeaker speaker;
            speaker.label = "S" + std::to_string(s + 1);
            // A small constant everywhere and 1 at the speaker's own index, so the four voices
            // point in clearly different directions: even the closest pair, the third and fourth,
            // have a cosine of only about 0.28.
            speaker.embedding = std::vector<float>(256, 0.01f * static_cast<float>(s + 1));
            (*speaker.embedding)[static_cast<std::size_t>(s)] = 1.0f;
            // Speaker s begins at 30s and returns every 120 seconds, with a second of silence
            // after each turn. In 600 seconds each gets five turns; the fourth has 90, 210, 330,
            // 450 and 570.
            for (double t = 30.0 * s; t + 30 <= seconds; t += 120)
                speaker.turns.push_back({t, t + 29});
            speakers_.push_back(speaker);
        }
    }
    void prepare() override {}
    std::vector<DiarizedSpeaker> diarize(const std::filesystem::path&,
                                         const Progress& progress) override {
        if (progress)
            progress(1.0);
        return speakers_;
    }
    void unload() override {}

private:
    std::vector<DiarizedSpeaker> speakers_;
};

// A model that is always ready and ignores its prompts: plain requests get a fixed title and
// one-point summary, requests with a schema an empty JSON object. Its sessions hold no state.
class InstantModel : public LanguageModel {
    class Session : public LanguageModelSession {
    public:
        std::string respond(const std::string&, const GenerationOptions&) override {
            return "題名: 予定の確認\n要約:\n- 予定を確認した";
        }
        std::string respond(const std::string&, const GenerationSchema&, bool,
                            const GenerationOptions&) override {
            return "{}";
        }
    };

public:
    Availability availability() override { return Availability::ready(); }
    std::unique_ptr<LanguageModelSession> makeSession(const std::string&) override {
        return std::make_unique<Session>();
    }
};

/// One recording of `state.range(0)` seconds through every stage, two engines, speakers,
/// summary and storage (original kept: converting the audio is the converter's time).
void BM_PipelineOverheadPerRecording(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    // Made once for all iterations, so recordings pile up: the tenth is processed with nine
    // earlier ones in the store.
    testing::TestLibrary library;
    // Named people to match against.
    for (int p = 0; p < 20; ++p)
        library.db().execute(
            "INSERT INTO people (name, consent_at, created_at, updated_at) VALUES (?, 0, 0, 0)",
            {"人" + std::to_string(p)});
    Pipeline::Services services;
    services.transcriber = std::make_shared<InstantSystemSpeech>(seconds);
    services.whisper = std::make_shared<InstantWhisper>(seconds);
    services.diarizer = std::make_shared<InstantDiarizer>(seconds);
    services.languageModel = std::make_shared<InstantModel>();
    services.whisperVariant = [](const AppSettings&) { return std::string("benchmark"); };
    services.skipLine = [](const std::string&) {};
    Pipeline pipeline(library.shared(), services);
    // Loaded, changed in two fields and saved back, so that the other settings keep their values;
    // this comes before the first run.
    auto settings = library.store().loadSettings();
    settings.engines = {"apple", "whisper"};
    settings.keepOriginal = true;
    library.store().saveSettings(settings);

    std::int64_t events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto r = library.newRecording();
        r.duration = seconds;
        const auto file = library.paths().audio() / r.audioPath;
        // Must come first, as opening an output stream does not create missing folders.
        std::filesystem::create_directories(file.parent_path());
        // Placeholder text is enough for the engines above, which ignore the path. The temporary
        // stream closes at the end of this statement, so the file is complete before the recording
        // is added.
        std::ofstream(file) << "audio";
        library.addRecording(r);
        state.ResumeTiming();
        pipeline.runUntilIdle();
        state.PauseTiming();
        // Emptied after every run, outside the timed part, so that each event is counted once and
        // none wait for the next iteration.
        events += static_cast<std::int64_t>(pipeline.events()->drain().size());
        state.ResumeTiming();
    }
    // Shown as the mean per recording: 400 events over ten iterations would read 40.
    state.counters["events"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
    state.counters["audio_s"] = seconds;
}
// Ten minutes and an hour of audio, 120 against 720 lines from each engine, which shows how the
// overhead grows with length.
BENCHMARK(BM_PipelineOverheadPerRecording)
    ->Arg(600)
    ->Arg(3600)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
