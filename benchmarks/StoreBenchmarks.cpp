#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Support/TestLibrary.hpp"

using namespace quillmere;
using quillmere::testing::TestLibrary;

namespace {

constexpr int libraryRecordings = 10'000;

// Inserting 10,000 recordings one by one, each with its conversation in its own transaction, as
// the importer and the pipeline do.
void BM_InsertRecordings(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto library = std::make_unique<TestLibrary>();
        std::vector<Store::NewRecording> recordings;
        recordings.reserve(libraryRecordings);
        for (int i = 0; i < libraryRecordings; ++i)
            recordings.push_back(library->newRecording());
        state.ResumeTiming();

        for (const auto& r : recordings)
            library->store().insertRecording(r);

        state.PauseTiming();
        library.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * libraryRecordings);
}
BENCHMARK(BM_InsertRecordings)->Unit(benchmark::kMillisecond);

// Reading the whole processing queue of a library with 10,000 pending recordings.
void BM_PendingRecordings(benchmark::State& state) {
    TestLibrary library;
    for (int i = 0; i < libraryRecordings; ++i)
        library.addRecording();
    for (auto _ : state) {
        auto pending = library.store().pendingRecordings();
        if (pending.size() != libraryRecordings)
            state.SkipWithError("queue incomplete");
        benchmark::DoNotOptimize(pending);
    }
    state.SetItemsProcessed(state.iterations() * libraryRecordings);
}
BENCHMARK(BM_PendingRecordings)->Unit(benchmark::kMillisecond);

}  // namespace
