#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QuillmereCore/SQL/Database.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "SearchLibrary.hpp"
#include "SideBySide.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;
using quillmere::testing::TestLibrary;

namespace {

/// The filters the list is refreshed with: none (after every recording), the last 30 days, and
/// the one source of the library.
SearchFilter refreshFilter(std::int64_t which) {
    SearchFilter filter;
    if (which == 1)
        filter.from = TestLibrary::fixedNow.adding(-30 * 86400.0);
    if (which == 2)
        filter.sources = {"この Mac"};
    return filter;
}

/// What the main window reads from the library after a finished recording: the browser's
/// sources and list, and the processing bar's counts and recent recordings.
/// Returns how many conversations the list holds.
std::size_t refresh(Store& store, const SearchFilter& filter) {
    benchmark::DoNotOptimize(store.sources());
    const std::size_t listed = store.conversations(filter, 500).size();
    benchmark::DoNotOptimize(store.unfinishedRecordingCount());
    benchmark::DoNotOptimize(store.failedRecordingCount());
    benchmark::DoNotOptimize(store.recentRecordings(200));
    return listed;
}

/// A copy of the library as an earlier build kept it, without the indexes of the list and the
/// counts, read with that build's statements: every live conversation joined and sorted, every
/// recording read for the sources and the counts.
struct EarlierLibrary {
    testing::TempDir dir;
    std::unique_ptr<Database> db;

    explicit EarlierLibrary(TestLibrary& library) {
        const auto file = dir.path() / "earlier.sqlite";
        library.store().db.exec("VACUUM INTO '" + file.string() + "';");
        db = std::make_unique<Database>(file);
        db->exec("DROP INDEX conversations_listed; DROP INDEX recordings_unfinished; "
                 "DROP INDEX recordings_failed; DROP INDEX chunks_given_up;");
    }

    std::size_t refresh(const SearchFilter& filter) {
        benchmark::DoNotOptimize(
            db->query("SELECT DISTINCT source FROM recordings ORDER BY source"));
        auto [where, args] = Store::filterClause(filter);
        args.emplace_back(std::int64_t{500});
        const std::size_t listed = db->query(std::string(Conversation::rowQuery) + where +
                                                 " ORDER BY c.started_at DESC LIMIT ?",
                                             args)
                                       .size();
        const char* const counts[] = {
            "SELECT COUNT(*) AS n FROM recordings WHERE stage != 'done'",
            "SELECT COUNT(*) AS n FROM recordings WHERE error IS NOT NULL",
            "SELECT COUNT(*) AS n FROM chunks WHERE stage = 'used' AND audio_path IS NOT NULL AND "
            "error IS NOT NULL",
        };
        // Each count was read with the given-up chunks beside it.
        benchmark::DoNotOptimize(db->query(counts[0]));
        benchmark::DoNotOptimize(db->query(counts[2]));
        benchmark::DoNotOptimize(db->query(counts[1]));
        benchmark::DoNotOptimize(db->query(counts[2]));
        benchmark::DoNotOptimize(db->query("SELECT * FROM recordings ORDER BY id DESC LIMIT 200"));
        return listed;
    }
};

}  // namespace

// The library reads of one list refresh in libraries of 10,000 and 100,000 conversations (of
// `largeLibraryLines()` lines each), beside the same refresh as an earlier build made it
// ("earlier", on a copy without the new indexes): the refresh should cost the same in both
// sizes, the earlier one grows with the library.
void BM_ListRefreshLargeLibrary(benchmark::State& state) {
    TestLibrary& library = benchmarks::largeSearchLibrary(static_cast<int>(state.range(0)));
    static std::map<std::int64_t, std::unique_ptr<EarlierLibrary>> earlier;
    auto& before = earlier[state.range(0)];
    if (!before)
        before = std::make_unique<EarlierLibrary>(library);
    const SearchFilter filter = refreshFilter(state.range(1));
    bench::SideBySide sides;
    std::size_t listed = 0, earlierListed = 0;
    sides.add("refresh", [&] { listed = refresh(library.store(), filter); });
    sides.add("earlier", [&] { earlierListed = before->refresh(filter); });
    for (auto _ : state)
        state.SetIterationTime(sides.round());
    sides.report(state);
    state.counters["listed"] = static_cast<double>(listed);
    state.counters["earlier_listed"] = static_cast<double>(earlierListed);
}
BENCHMARK(BM_ListRefreshLargeLibrary)
    ->ArgNames({"conversations", "filter"})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({10'000, 2})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Args({100'000, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
