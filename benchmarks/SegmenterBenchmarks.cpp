#include <benchmark/benchmark.h>

#include <vector>

#include "QuillmereCore/Chunks/ChunkSegmenter.hpp"

using namespace quillmere;

namespace {

const Date dayStart(1'800'000'000.0);
constexpr int chunksPerDay = 720;  // 24 hours of 120 s chunks

/// Days of chunks, each holding four stretches of speech, except that every fortieth chunk is
/// silent: a day holds eighteen conversations of 78 minutes, each cut once at the hour limit.
/// Four days are the backlog of a recorder that was offline over a long weekend.
std::vector<Chunk> daysOfChunks(int days) {
    std::vector<Chunk> chunks;
    chunks.reserve(static_cast<std::size_t>(chunksPerDay * days));
    for (int k = 0; k < chunksPerDay * days; ++k) {
        std::vector<TimeRange> speech = {{5, 25}, {35, 55}, {65, 85}, {95, 115}};
        if (k % 40 == 39)
            speech.clear();
        chunks.emplace_back(k + 1, "mic", dayStart.adding(120.0 * k), k, 120, Chunk::Stage::ready,
                            std::move(speech));
    }
    return chunks;
}

/// Microseconds per chunk planned: flat from one day to four when the cost is linear.
void perChunk(benchmark::State& state, std::size_t chunks) {
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["us_per_chunk"] = benchmark::Counter(
        static_cast<double>(chunks) * static_cast<double>(state.iterations()) / 1e6,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PlanDaysOfChunks(benchmark::State& state) {
    const auto chunks = daysOfChunks(static_cast<int>(state.range(0)));
    const Date now = chunks.back().endedAt().adding(60);
    std::size_t spans = 0;
    for (auto _ : state) {
        auto plan = ChunkSegmenter::plan(chunks, {}, std::nullopt, now);
        spans = plan.spans.size();
        benchmark::DoNotOptimize(plan);
    }
    state.counters["spans"] = static_cast<double>(spans);
    perChunk(state, chunks.size());
}
BENCHMARK(BM_PlanDaysOfChunks)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

/// The same days on a later pass, after every conversation but the open one was made.
void BM_PlanDaysOfChunksAfterConversations(benchmark::State& state) {
    const auto chunks = daysOfChunks(static_cast<int>(state.range(0)));
    const Date now = chunks.back().endedAt().adding(60);
    std::vector<DateRange> consumed;
    for (const auto& span : ChunkSegmenter::plan(chunks, {}, std::nullopt, now).spans)
        consumed.push_back({span.start, span.end});
    for (auto _ : state) {
        auto plan = ChunkSegmenter::plan(chunks, consumed, std::nullopt, now);
        benchmark::DoNotOptimize(plan);
    }
    state.counters["consumed"] = static_cast<double>(consumed.size());
    perChunk(state, chunks.size());
}
BENCHMARK(BM_PlanDaysOfChunksAfterConversations)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
