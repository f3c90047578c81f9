#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "QuillmereCapture/Chunks/ChunkWriter.hpp"
#include "QuillmereCapture/Files/FFmpegAudioFileWriter.hpp"
#include "SideBySide.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

/// AAC encoding of 16 kHz mono into chunk files, through the chunk writer as the recorder
/// uses it. Frames per second over 16,000 is the multiple of real time.
/// One whole chunk (120 seconds) of speech-like sound, in the 0.1-second buffers the capture
/// queue sees.
std::vector<AudioBuffer> chunkOfSound() {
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
    return buffers;
}

/// Writes one 120-second chunk through a chunk writer over `makeFile` (the default: the chunk
/// files as the recorder writes them) and deletes it.
void writeChunk(const std::filesystem::path& dir, const std::vector<AudioBuffer>& buffers,
                AudioFileWriter::Factory makeFile = {}) {
    ChunkWriter writer(
        dir, [](const FinishedChunk& chunk) { std::filesystem::remove(chunk.url); },
        std::move(makeFile));
    Date time(1'800'000'000);
    for (const auto& buffer : buffers) {
        writer.write(buffer, time, 0.4f);
        time = time.adding(0.1);
    }
    writer.stop();
}

void BM_ChunkEncoding(benchmark::State& state) {
    testing::TempDir dir("quillmere-bench");
    const auto buffers = chunkOfSound();
    const std::int64_t soundFrames = static_cast<std::int64_t>(buffers.size()) * 1600;
    std::int64_t frames = 0;
    for (auto _ : state) {
        writeChunk(dir.path(), buffers);
        frames += soundFrames;
    }
    state.SetItemsProcessed(frames);
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(frames) / 16000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkEncoding)->Unit(benchmark::kMillisecond);

double threadCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// The chunk files as the recorder writes them (fragmented while open, one fragment a second
/// written through, the usual form made at the close) beside the usual form written directly,
/// as chunks were written before: the CPU seconds (user and system) of one 120-second chunk
/// each, side by side. "fragmented_cpu_in_direct" is the figure to read.
void BM_ChunkFilesFragmentedBesideDirect(benchmark::State& state) {
    testing::TempDir dir("quillmere-bench");
    const auto buffers = chunkOfSound();
    std::vector<double> fragmented, direct;
    bench::SideBySide sides;
    sides.add("fragmented", [&] {
        const double before = threadCPUSeconds();
        writeChunk(dir / "fragmented", buffers);
        fragmented.push_back(threadCPUSeconds() - before);
    });
    sides.add("direct", [&] {
        const double before = threadCPUSeconds();
        writeChunk(dir / "direct", buffers, FFmpegAudioFileWriter::factory());
        direct.push_back(threadCPUSeconds() - before);
    });
    for (auto _ : state)
        state.SetIterationTime(sides.round());
    sides.report(state);
    const double fragmentedMedian = bench::SideBySide::percentile(fragmented, 0.5);
    const double directMedian = bench::SideBySide::percentile(direct, 0.5);
    state.counters["fragmented_cpu_ms"] = 1000 * fragmentedMedian;
    state.counters["direct_cpu_ms"] = 1000 * directMedian;
    state.counters["fragmented_cpu_in_direct"] =
        directMedian > 0 ? fragmentedMedian / directMedian : 0;
}
BENCHMARK(BM_ChunkFilesFragmentedBesideDirect)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere
