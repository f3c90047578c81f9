#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "QuillmereCore/SQL/Database.hpp"
#include "QuillmereCore/Search/SearchIndex.hpp"
#include "SearchLibrary.hpp"
#include "SideBySide.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;
using quillmere::testing::TestLibrary;

namespace {

using benchmarks::largeLibraryLines;
using benchmarks::makeLibrary;

/// The 2,000-conversation library (600,000 lines), built once and shared.
TestLibrary& library() {
    static std::unique_ptr<TestLibrary> shared = makeLibrary(2'000);
    return *shared;
}

struct SqliteClose {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

/// The anchor: one bare statement on a connection of its own to the same file, every row
/// stepped through and nothing built.
class BareQuery {
public:
    BareQuery(const std::filesystem::path& file, const char* sql, const std::string& argument)
        : argument_(argument) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        db_.reset(db);
        sqlite3_prepare_v2(db_.get(), sql, -1, &statement_, nullptr);
    }
    ~BareQuery() { sqlite3_finalize(statement_); }
    /// Runs the statement; `from` and `to`, when given, are bound as its second and third
    /// arguments.
    int run(std::int64_t from = 0, std::int64_t to = 0) {
        sqlite3_reset(statement_);
        sqlite3_bind_text(statement_, 1, argument_.data(), static_cast<int>(argument_.size()),
                          SQLITE_STATIC);
        if (from || to) {
            sqlite3_bind_int64(statement_, 2, from);
            sqlite3_bind_int64(statement_, 3, to);
        }
        int rows = 0;
        while (sqlite3_step(statement_) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int64(statement_, 0));
            ++rows;
        }
        return rows;
    }

private:
    std::unique_ptr<sqlite3, SqliteClose> db_;
    sqlite3_stmt* statement_ = nullptr;
    std::string argument_;
};

/// One term as the search asks the index for it: the full-text table, the query text and the
/// column that says a row's conversation (the pairs table keeps no columns: there the row id
/// says it).
struct TermQuery {
    const char* table;
    std::string match;
    const char* column;
};

/// The browser's search (100 conversations, 10 hits each, with the neighbouring lines), timed
/// side by side with its anchor, which runs on a connection of its own to the same file: for
/// each term, one bare MATCH of its index over the row range of the conversations the search
/// returns, every row stepped through with its conversation and nothing built. That is the
/// search's own question (these terms, these conversations, this limit) without its work on
/// the rows. A reference, when given, is a bare statement timed the same way ("reference_…")
/// for orientation; which side runs first changes from round to round.
void runSearch(benchmark::State& state, TestLibrary& lib, const char* query,
               const std::vector<TermQuery>& terms, const char* referenceSQL = nullptr,
               const std::string& referenceArgument = {}) {
    auto& store = lib.store();
    // The conversations the search returns, asked once, give the anchor its row range.
    const auto first = store.search(query, {}, 100, 10, true);
    std::int64_t low = 0, high = -1;
    for (const auto& r : first) {
        low = low ? std::min(low, r.conversation.id) : r.conversation.id;
        high = std::max(high, r.conversation.id);
    }
    std::vector<std::unique_ptr<BareQuery>> anchors;
    for (const auto& term : terms)
        anchors.push_back(std::make_unique<BareQuery>(
            store.db.path(),
            ("SELECT " + std::string(term.column) + " FROM " + term.table + " WHERE " + term.table +
             " MATCH ? AND rowid BETWEEN ? AND ?")
                .c_str(),
            term.match));
    std::unique_ptr<BareQuery> reference;
    if (referenceSQL)
        reference = std::make_unique<BareQuery>(store.db.path(), referenceSQL, referenceArgument);

    std::size_t found = 0;
    int anchorRows = 0, referenceRows = 0;
    bench::SideBySide sides;
    sides.add("search", [&] {
        auto results = store.search(query, {}, 100, 10, true);
        found = results.size();
        benchmark::DoNotOptimize(results);
    });
    if (reference)
        sides.add("reference", [&] { referenceRows = reference->run(); });
    sides.add("anchor", [&] {
        anchorRows = 0;
        for (auto& anchor : anchors)
            anchorRows += anchor->run(SearchIndex::firstRow(std::max<std::int64_t>(low, 1)),
                                      SearchIndex::lastRow(std::max<std::int64_t>(high, 0)));
    });
    for (auto _ : state)
        state.SetIterationTime(sides.round());
    sides.report(state);
    state.counters["conversations"] = static_cast<double>(found);
    state.counters["anchor_rows"] = anchorRows;
    if (reference)
        state.counters["reference_rows"] = referenceRows;
}

constexpr const char* bareMatch =
    "SELECT conversation_id FROM search_index WHERE search_index MATCH ?";
constexpr const char* bareScan = "SELECT id FROM segments WHERE text LIKE ?";

TermQuery indexed(const char* term) {
    // Built up piece by piece: GCC 12 warns wrongly about the concatenation of a quote.
    std::string phrase(1, '"');
    phrase += term;
    phrase += '"';
    return {"search_index", phrase, "conversation_id"};
}
TermQuery paired(const char* term) {
    return {"search_pairs", *SearchIndex::pairQuery(term), "rowid"};
}

// A three-character term: the trigram index; as reference, its bare MATCH over the whole
// library.
void BM_SearchIndexedTerm(benchmark::State& state) {
    runSearch(state, library(), "見積書", {indexed("見積書")}, bareMatch, "\"見積書\"");
}
BENCHMARK(BM_SearchIndexedTerm)->UseManualTime()->Unit(benchmark::kMillisecond);

// Two three-character terms that must both match somewhere in a conversation.
void BM_SearchTwoIndexedTerms(benchmark::State& state) {
    runSearch(state, library(), "見積書 打ち合わせ", {indexed("見積書"), indexed("打ち合わせ")});
}

// Three terms, one of them two characters long (the pairs index).
void BM_SearchThreeTerms(benchmark::State& state) {
    runSearch(state, library(), "見積書 打ち合わせ 予算",
              {indexed("見積書"), indexed("打ち合わせ"), paired("予算")});
}
BENCHMARK(BM_SearchThreeTerms)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTwoIndexedTerms)->UseManualTime()->Unit(benchmark::kMillisecond);

// A two-character term: the pairs index, then the conversations window by window from the
// newest; as reference, one bare LIKE scan of every line.
void BM_SearchShortTerm(benchmark::State& state) {
    runSearch(state, library(), "予算", {paired("予算")}, bareScan, "%予算%");
}
BENCHMARK(BM_SearchShortTerm)->UseManualTime()->Unit(benchmark::kMillisecond);

// A rare two-character term: every window runs.
void BM_SearchRareShortTerm(benchmark::State& state) {
    runSearch(state, library(), "稟議", {paired("稟議")}, bareScan, "%稟議%");
}
BENCHMARK(BM_SearchRareShortTerm)->UseManualTime()->Unit(benchmark::kMillisecond);

// The common and the rare two-character term in libraries of 10,000 and 100,000 conversations
// (of `largeLibraryLines()` lines each): the search should cost about the same in both, as
// the index query under it does.
void BM_SearchShortTermLargeLibrary(benchmark::State& state) {
    TestLibrary* lib = &benchmarks::largeSearchLibrary(static_cast<int>(state.range(0)));
    const bool rare = state.range(1) != 0;
    const char* term = rare ? "稟議" : "予算";
    // The bare scan of every line, for orientation, takes seconds at 100,000 conversations:
    // only the smaller library runs it.
    const bool scan = state.range(0) <= 10'000;
    runSearch(state, *lib, term, {paired(term)}, scan ? bareScan : nullptr,
              rare ? "%稟議%" : "%予算%");
    state.counters["lines"] = static_cast<double>(state.range(0)) * largeLibraryLines();
}
BENCHMARK(BM_SearchShortTermLargeLibrary)
    ->ArgNames({"conversations", "rare"})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The share of a search's time spent compiling statements, with the connection's statement
// cache (as the library runs, warmed by the search before) and without it (every statement
// compiled for each run), for each form of query; the two sides take turns at going first.
// Counters: "<side>_p50_ms", "<side>_compile_share" (of its search time) and
// "<side>_compiles_per_search".
void BM_SearchStatementPreparation(benchmark::State& state) {
    static const char* const queries[] = {"見積書", "見積書 打ち合わせ", "見積書 打ち合わせ 予算",
                                          "予算", "稟議"};
    const char* query = queries[state.range(0)];
    auto& store = library().store();
    struct Side {
        std::string name;
        std::size_t cached;
        std::vector<double> seconds;
        std::int64_t compiled = 0;
        double compileSeconds = 0;
    };
    Side sides[] = {{"cached", Database::defaultCachedStatements, {}}, {"uncached", 0, {}}};
    auto run = [&](Side& side) {
        store.db.setCachedStatements(side.cached);
        if (side.cached)
            benchmark::DoNotOptimize(store.search(query, {}, 100, 10, true));
        const auto before = store.db.statistics();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(store.search(query, {}, 100, 10, true));
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto after = store.db.statistics();
        side.seconds.push_back(took);
        side.compiled += after.compiled - before.compiled;
        side.compileSeconds += after.compileSeconds - before.compileSeconds;
        return took;
    };
    std::size_t round = 0;
    for (auto _ : state) {
        double cachedTook = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            auto& side = sides[(round + k) % 2];
            const double took = run(side);
            if (&side == &sides[0])
                cachedTook = took;
        }
        ++round;
        state.SetIterationTime(cachedTook);
    }
    store.db.setCachedStatements(Database::defaultCachedStatements);
    for (const auto& side : sides) {
        double total = 0;
        for (const double t : side.seconds)
            total += t;
        state.counters[side.name + "_p50_ms"] =
            1000 * bench::SideBySide::percentile(side.seconds, 0.5);
        state.counters[side.name + "_compile_share"] = total > 0 ? side.compileSeconds / total : 0;
        state.counters[side.name + "_compiles_per_search"] =
            side.seconds.empty()
                ? 0
                : static_cast<double>(side.compiled) / static_cast<double>(side.seconds.size());
    }
    state.SetLabel(query);
}
BENCHMARK(BM_SearchStatementPreparation)
    ->DenseRange(0, 4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
