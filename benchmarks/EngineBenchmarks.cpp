#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "QuillmerePipeline/Engines/ClassicDiarizer.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"
#include "QuillmerePipeline/Engines/VoiceActivityDetector.hpp"
#include "QuillmerePipeline/Engines/WhisperTranscriber.hpp"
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
/// only (random weights decode as many tokens as a window allows, so this is a slow bound).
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
/// (random weights, so a slow bound as above): the figure the engine catalogue shows.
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

/// The Whisper engine on a random-weight model of large-v3-turbo's dimensions (a slow bound as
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

}  // namespace
