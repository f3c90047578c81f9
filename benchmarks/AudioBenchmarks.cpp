/*
 * Measures how fast an hour of audio is stitched from chunks and converted to Opus and to AAC. The
 * benchmarks share one set of input files, made on first use and before the timed loop starts, so
 * its cost is not in the figures. Each writes to an output name of its own in the same directory
 * and leaves the shared input as it was.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "QuillmereCapture/Files/FFmpegAudioFileWriter.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Audio/AudioStitcher.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

constexpr double hour = 3600;
constexpr double chunkSeconds = 120;
constexpr Date origin(1'800'000'000);

/// One hour of always-on recording as 30 chunk files of 120 s, and the same hour as one file.
/// Speech from espeak-ng when it is there, otherwise a tone with an overtone; made once.
struct Hour {
    testing::TempDir dir{"quillmere-bench"};
    std::vector<AudioStitcher::Part> parts;
    std::filesystem::path whole;

    Hour() {
        std::vector<float> sound;
        if (testing::speechToolsAvailable()) {
            testing::speak("This is one long conversation about the weekly plans of the team, "
                           "the budget for next year and the dates of the next meetings.",
                           dir / "speech.wav");
            const AudioBuffer speech = AudioStitcher::decode(dir / "speech.wav");
            // Only the first channel is kept, and its samples are written below as 16 kHz mono.
            sound.assign(speech.channel(0), speech.channel(0) + speech.frameLength());
        } else {
            sound = testing::tone(10, 16000, 220, 0.4f);
            const auto overtone = testing::tone(10, 16000, 1870, 0.1f);
            for (std::size_t i = 0; i < sound.size(); ++i)
                sound[i] += overtone[i];
        }
        const auto chunkFrames = static_cast<std::size_t>(chunkSeconds * 16000);
        std::vector<float> chunk;
        // Repeats the sound until it fills a chunk, then cuts it to 120 × 16000 = 1,920,000
        // frames. The sound must not be empty, or the loop would not end.
        while (chunk.size() < chunkFrames)
            chunk.insert(chunk.end(), sound.begin(), sound.end());
        chunk.resize(chunkFrames);
        // The 30 chunks hold the same samples and differ in their start times, 0, 120, up to 3480
        // s after the origin, so that they join without a gap.
        for (int i = 0; i < static_cast<int>(hour / chunkSeconds); ++i) {
            const auto url = dir / ("chunk" + std::to_string(i) + ".m4a");
            FFmpegAudioFileWriter file(url, AudioStitcher::settings());
            file.append(AudioBuffer::mono(chunk, 16000));
            file.close();
            parts.push_back({url, origin.adding(i * chunkSeconds), chunkSeconds});
        }
        // The input of both conversions comes from the same stitching that the first benchmark
        // times.
        whole = dir / "hour.m4a";
        AudioStitcher::stitch(parts, origin, origin.adding(hour), whole);
    }
};

// A local static, so the files are made only when a benchmark that needs them runs.
Hour& theHour() {
    static Hour made;
    return made;
}

/// Seconds of audio per second of work: the multiple of real time.
void reportRealTime(benchmark::State& state) {
    // A rate is divided by the elapsed time, which UseRealTime makes wall-clock time: one pass in
    // 12 s gives 3600 / 12 = 300.
    state.counters["realtime_x"] = benchmark::Counter(
        hour * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StitchOneHourOfChunks(benchmark::State& state) {
    Hour& h = theHour();
    for (auto _ : state)
        AudioStitcher::stitch(h.parts, origin, origin.adding(hour), h.dir / "stitched.m4a");
    reportRealTime(state);
}
// A single pass is long enough to time, and more would only repeat the work.
BENCHMARK(BM_StitchOneHourOfChunks)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ConvertOneHourToOpus(benchmark::State& state) {
    Hour& h = theHour();
    for (auto _ : state)
        AudioArchiver::convertToOpus(h.whole, h.dir / "hour.opus.caf");
    reportRealTime(state);
}
BENCHMARK(BM_ConvertOneHourToOpus)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ConvertOneHourToAAC(benchmark::State& state) {
    Hour& h = theHour();
    for (auto _ : state)
        AudioArchiver::convertToAAC(h.whole, h.dir / "converted.m4a");
    reportRealTime(state);
}
BENCHMARK(BM_ConvertOneHourToAAC)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quillmere
