#include <benchmark/benchmark.h>

#include "QuillmereCapture/Chunks/ChunkWriter.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

/// AAC encoding of 16 kHz mono into chunk files, through the chunk writer as the recorder
/// uses it. Frames per second over 16,000 is the multiple of real time.
void BM_ChunkEncoding(benchmark::State& state) {
    testing::TempDir dir("quillmere-bench");
    // One whole chunk (120 seconds) of speech-like sound, in the 0.1-second buffers the capture
    // queue sees.
    auto sound = testing::tone(120.0, 16000, 220, 0.4f);
    const auto overtone = testing::tone(120.0, 16000, 1870, 0.1f);
    for (std::size_t i = 0; i < sound.size(); ++i)
        sound[i] += overtone[i];
    std::vector<AudioBuffer> buffers;
    for (std::size_t at = 0; at < sound.size(); at += 1600)
        buffers.push_back(AudioBuffer::mono(
            std::vector<float>(sound.begin() + static_cast<std::ptrdiff_t>(at),
                               sound.begin() + static_cast<std::ptrdiff_t>(at + 1600)),
            16000));
    std::int64_t frames = 0;
    for (auto _ : state) {
        ChunkWriter writer(dir.path(),
                           [](const FinishedChunk& chunk) { std::filesystem::remove(chunk.url); });
        Date time(1'800'000'000);
        for (const auto& buffer : buffers) {
            writer.write(buffer, time, 0.4f);
            time = time.adding(0.1);
        }
        writer.stop();
        frames += static_cast<std::int64_t>(sound.size());
    }
    state.SetItemsProcessed(frames);
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(frames) / 16000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkEncoding)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere
