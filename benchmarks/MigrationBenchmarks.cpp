#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "QuillmereCore/Search/SearchIndex.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"
#include "TranscribedLibrary.hpp"

using namespace quillmere;
using quillmere::testing::TempDir;
using quillmere::testing::TestLibrary;

namespace {

using Clock = std::chrono::steady_clock;

/// A library as a build before the derived row ids left it (schema version 7: full-text rows
/// numbered in the order written, no pair table), kept as a file to copy; made once per size.
std::filesystem::path versionSevenLibrary(int conversations) {
    static std::map<int, std::pair<std::unique_ptr<TestLibrary>, std::filesystem::path>> made;
    auto& entry = made[conversations];
    if (!entry.first) {
        entry.first = std::make_unique<TestLibrary>();
        benchmarks::addTranscribedConversations(*entry.first, conversations);
        Store& store = entry.first->store();
        store.db.exec("CREATE TEMP TABLE kept AS SELECT * FROM search_index ORDER BY rowid;"
                      "DROP TABLE search_index;");
        store.db.exec(std::string(SearchIndex::createIndexTable));
        store.db.exec("INSERT INTO search_index (text, kind, conversation_id, segment_id, engine) "
                      "SELECT text, kind, conversation_id, segment_id, engine FROM kept;"
                      "DROP TABLE kept; DROP TABLE search_pairs; PRAGMA user_version = 7;"
                      "PRAGMA wal_checkpoint(TRUNCATE);");
        entry.second = store.db.path();
    }
    return entry.second;
}

// Opening a library of 600,000 lines that an older build left, which moves every full-text row
// to its derived row id and fills the pair table.
void BM_MigrateSearchIndex(benchmark::State& state) {
    const auto source = versionSevenLibrary(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TempDir dir;
        const AppPaths paths(dir.path());
        paths.createDirectories();
        std::filesystem::copy_file(source, paths.database());
        const auto t0 = Clock::now();
        { Store store(paths); }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.counters["library_lines"] =
        static_cast<double>(state.range(0)) * benchmarks::linesPerTranscript;
}
BENCHMARK(BM_MigrateSearchIndex)
    ->ArgName("conversations")
    ->Arg(20)
    ->Arg(benchmarks::largeLibrary())
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
