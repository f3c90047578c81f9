#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include <whisper.h>

#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"
#include "QuillmerePipeline/Engines/VoiceActivityDetector.hpp"
#include "QuillmerePipeline/Engines/WhisperTranscriber.hpp"
#include "SideBySide.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/WhisperModelGenerator.hpp"

using namespace quillmere;

namespace {

/// About half a minute of English speech from two voices, with pauses, made once.
struct Speech {
    testing::TempDir dir{"quillmere-engine-bench"};
    std::filesystem::path wav = dir / "speech.wav";
    std::vector<float> samples;
    double seconds = 0;

    Speech() {
        std::vector<float> all;
        const char* lines[] = {
            "Good morning, shall we look at the plan for today?",
            "Of course. The first item is the budget for the next quarter.",
            "I think we should spend less money on travel this year.",
            "Then let us write that down and move to the second item.",
        };
        int i = 0;
        for (const char* line : lines) {
            const auto clip = dir / ("clip" + std::to_string(i) + ".wav");
            testing::speak(line, clip, i % 2 ? "en+f3" : "en-us");
            auto sound = SpeechAudio(clip).readAll();
            all.insert(all.end(), sound.begin(), sound.end());
            all.resize(all.size() + 8000, 0.0f);
            ++i;
        }
        testing::writeWav(wav, all, SpeechAudio::sampleRate, 1);
        samples = std::move(all);
        seconds = static_cast<double>(samples.size()) / SpeechAudio::sampleRate;
    }
};

Speech& speech() {
    static Speech s;
    return s;
}

/// Seconds of audio handled per second of work: the speed as a multiple of real time.
void countAudio(benchmark::State& state, double seconds) {
    state.counters["x_realtime"] =
        benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SystemSpeechPocketSphinx(benchmark::State& state) {
    auto& s = speech();
    SystemSpeechTranscriber transcriber;
    for (auto _ : state)
        benchmark::DoNotOptimize(transcriber.transcribe(s.wav, "en-US"));
    countAudio(state, s.seconds);
}
BENCHMARK(BM_SystemSpeechPocketSphinx)->Unit(benchmark::kMillisecond);

void BM_VoiceActivityDetector(benchmark::State& state) {
    auto& s = speech();
    VoiceActivityDetector detector;
    for (auto _ : state)
        benchmark::DoNotOptimize(detector.detect(s.samples));
    countAudio(state, s.seconds);
}
BENCHMARK(BM_VoiceActivityDetector)->Unit(benchmark::kMillisecond);

void BM_ClassicDiarizer(benchmark::State& state) {
    auto& s = speech();
    ClassicDiarizer diarizer;
    diarizer.prepare({});
    for (auto _ : state)
        benchmark::DoNotOptimize(diarizer.process(s.samples, {}));
    countAudio(state, s.seconds);
}
BENCHMARK(BM_ClassicDiarizer)->Unit(benchmark::kMillisecond);

/// whisper.cpp on a random-weight model of the published tiny model's dimensions: its speed
/// only. Random weights end a window after 2 to 5 tokens where real speech takes about 27, so
/// this weighs mostly the encoder and is faster than real speech would be: an optimistic figure.
void BM_WhisperTinyDimensions(benchmark::State& state) {
    auto& s = speech();
    const AppPaths paths(s.dir.path() / "root");
    const auto folder = ModelStore::whisperFolder(paths, "tiny");
    std::filesystem::create_directories(folder);
    const auto file = folder / "ggml-tiny.bin";
    if (!std::filesystem::exists(file))
        testing::writeRandomWhisperModel(file, testing::WhisperModelShape::tiny());
    WhisperTranscriber::Options options;
    options.models = {{"tiny", "ggml-tiny.bin", ModelStore::sha1(file)}};
    options.temperatureFallback = false;
    options.windowSeconds = 30;
    WhisperTranscriber transcriber(paths, options);
    transcriber.transcribe(s.wav, "en-US", "tiny");  // loads the model outside the timing
    for (auto _ : state)
        benchmark::DoNotOptimize(transcriber.transcribe(s.wav, "en-US", "tiny"));
    countAudio(state, s.seconds);
}
BENCHMARK(BM_WhisperTinyDimensions)->Unit(benchmark::kMillisecond)->Iterations(2);

/// The system speech engine with language data of the published small model's dimensions
/// (random weights, so optimistic as above): the figure the engine catalogue shows until the
/// computer has measured its own runs.
void BM_SystemSpeechSmallDimensions(benchmark::State& state) {
    auto& s = speech();
    const AppPaths paths(s.dir.path() / "root");
    const auto folder = ModelStore::whisperFolder(paths, "small");
    std::filesystem::create_directories(folder);
    const auto file = folder / "ggml-small.bin";
    if (!std::filesystem::exists(file))
        testing::writeRandomWhisperModel(file, testing::WhisperModelShape::small());
    SystemSpeechTranscriber::Options options;
    options.paths = paths;
    options.languageData = {"small", "ggml-small.bin", ModelStore::sha1(file)};
    SystemSpeechTranscriber transcriber(options);
    for (auto _ : state)
        benchmark::DoNotOptimize(transcriber.transcribe(s.wav, "ja-JP"));
    countAudio(state, s.seconds);
}
BENCHMARK(BM_SystemSpeechSmallDimensions)->Unit(benchmark::kMillisecond)->Iterations(1);

/// The Whisper engine on a random-weight model of large-v3-turbo's dimensions (optimistic as
/// above): the figure the engine catalogue shows for Whisper.
void BM_WhisperTurboDimensions(benchmark::State& state) {
    auto& s = speech();
    const AppPaths paths(s.dir.path() / "root");
    const auto folder = ModelStore::whisperFolder(paths, "turbo");
    std::filesystem::create_directories(folder);
    const auto file = folder / "ggml-turbo.bin";
    if (!std::filesystem::exists(file))
        testing::writeRandomWhisperModel(file, testing::WhisperModelShape::largeV3Turbo());
    WhisperTranscriber::Options options;
    options.models = {{"turbo", "ggml-turbo.bin", ModelStore::sha1(file)}};
    options.temperatureFallback = false;
    options.windowSeconds = 30;
    WhisperTranscriber transcriber(paths, options);
    transcriber.transcribe(s.wav, "en-US", "turbo");  // loads the model outside the timing
    for (auto _ : state)
        benchmark::DoNotOptimize(transcriber.transcribe(s.wav, "en-US", "turbo"));
    countAudio(state, s.seconds);
}
BENCHMARK(BM_WhisperTurboDimensions)->Unit(benchmark::kMillisecond)->Iterations(1);

/// A day of recordings through the system speech engine as the pipeline's loop runs it: ten
/// recordings, one after the other, then the loop's unload. Beside it, "bare": whisper.cpp
/// itself loading the same language data once and transcribing the same ten files with the same
/// settings; and "reloading": the same engine made to load its data for every recording, as it
/// did before it kept it. The language data has the published tiny model's dimensions (random
/// weights), so that a round stays short; both sides do the same decoding, whatever the model.
void BM_SystemSpeechTenRecordingsKept(benchmark::State& state) {
    auto& s = speech();
    const AppPaths paths(s.dir.path() / "ten-root");
    const auto folder = ModelStore::whisperFolder(paths, "small");
    std::filesystem::create_directories(folder);
    const auto file = folder / "ggml-small.bin";
    if (!std::filesystem::exists(file))
        testing::writeRandomWhisperModel(file, testing::WhisperModelShape::tiny());
    // Ten recordings of a few seconds each, cut from the speech.
    std::vector<std::filesystem::path> recordings;
    const std::size_t piece = s.samples.size() / 10;
    for (std::size_t i = 0; i < 10; ++i) {
        recordings.push_back(s.dir / ("recording" + std::to_string(i) + ".wav"));
        testing::writeWav(
            recordings.back(),
            std::vector<float>(s.samples.begin() + static_cast<std::ptrdiff_t>(i * piece),
                               s.samples.begin() + static_cast<std::ptrdiff_t>((i + 1) * piece)),
            SpeechAudio::sampleRate, 1);
    }
    constexpr int threads = 2;
    SystemSpeechTranscriber::Options options;
    options.paths = paths;
    options.languageData = {"small", "ggml-small.bin", ModelStore::sha1(file)};
    options.threads = threads;
    SystemSpeechTranscriber kept(options), reloading(options);

    bench::SideBySide sides;
    sides.add("kept", [&] {
        for (const auto& recording : recordings)
            benchmark::DoNotOptimize(kept.transcribe(recording, "ja-JP"));
        kept.unload();
    });
    sides.add("reloading", [&] {
        for (const auto& recording : recordings) {
            benchmark::DoNotOptimize(reloading.transcribe(recording, "ja-JP"));
            reloading.unload();
        }
    });
    sides.add("bare", [&] {
        auto contextParams = whisper_context_default_params();
        contextParams.use_gpu = false;
        whisper_context* context = whisper_init_from_file_with_params(file.c_str(), contextParams);
        auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.n_threads = threads;
        params.language = "ja";
        params.print_progress = false;
        params.print_realtime = false;
        params.print_timestamps = false;
        params.temperature = 0.0f;
        params.temperature_inc = 0.0f;
        for (const auto& recording : recordings) {
            const auto samples = SpeechAudio(recording).readAll();
            whisper_full(context, params, samples.data(), static_cast<int>(samples.size()));
            benchmark::DoNotOptimize(whisper_full_n_segments(context));
        }
        whisper_free(context);
    });
    for (auto _ : state)
        state.SetIterationTime(sides.round());
    sides.report(state);
}
BENCHMARK(BM_SystemSpeechTenRecordingsKept)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

}  // namespace
