#include <benchmark/benchmark.h>

#include <vector>

#include "QuillmereCore/ChunkSegmenter.hpp"

using namespace quillmere;

namespace {

const Date dayStart(1'800'000'000.0);
constexpr int chunksPerDay = 720;  // 24 hours of 120 s chunks

/// A day of chunks, each holding four stretches of speech, except that every fortieth chunk is
/// silent: the day holds eighteen conversations of 78 minutes, each cut once at the hour limit.
std::vector<Chunk> dayOfChunks() {
    std::vector<Chunk> chunks;
    chunks.reserve(chunksPerDay);
    for (int k = 0; k < chunksPerDay; ++k) {
        std::vector<TimeRange> speech = {{5, 25}, {35, 55}, {65, 85}, {95, 115}};
        if (k % 40 == 39)
            speech.clear();
        chunks.emplace_back(k + 1, "mic", dayStart.adding(120.0 * k), k, 120, Chunk::Stage::ready,
                            std::move(speech));
    }
    return chunks;
}

void BM_PlanDayOfChunks(benchmark::State& state) {
    const auto chunks = dayOfChunks();
    const Date now = dayStart.adding(120.0 * chunksPerDay + 60);
    std::size_t spans = 0;
    for (auto _ : state) {
        auto plan = ChunkSegmenter::plan(chunks, {}, std::nullopt, now);
        spans = plan.spans.size();
        benchmark::DoNotOptimize(plan);
    }
    state.counters["spans"] = static_cast<double>(spans);
}
BENCHMARK(BM_PlanDayOfChunks)->Unit(benchmark::kMicrosecond);

/// The same day on a later pass, after every conversation but the open one was made.
void BM_PlanDayOfChunksAfterConversations(benchmark::State& state) {
    const auto chunks = dayOfChunks();
    const Date now = dayStart.adding(120.0 * chunksPerDay + 60);
    std::vector<DateRange> consumed;
    for (const auto& span : ChunkSegmenter::plan(chunks, {}, std::nullopt, now).spans)
        consumed.push_back({span.start, span.end});
    for (auto _ : state) {
        auto plan = ChunkSegmenter::plan(chunks, consumed, std::nullopt, now);
        benchmark::DoNotOptimize(plan);
    }
    state.counters["consumed"] = static_cast<double>(consumed.size());
}
BENCHMARK(BM_PlanDayOfChunksAfterConversations)->Unit(benchmark::kMicrosecond);

}  // namespace
