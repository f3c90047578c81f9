#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "Support/LibraryRows.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;
using quillmere::testing::TestLibrary;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int linesPerConversation = 300;

const char* const words[] = {"今日は", "打ち合わせ", "について", "確認", "します",     "来週",
                             "資料",   "共有",       "お願い",   "はい", "そうですね", "進捗",
                             "問題",   "ありません", "次に",     "担当", "決め",       "ましょう",
                             "えっと", "それでは",   "会議室",   "午後", "メール",     "送ります"};

/// A library of conversations four hours apart (so they span the search windows), each with a
/// title, a summary of a few sentences, minutes with headings and points, and 300 Japanese
/// lines of one engine. About 1 line in 100 holds "見積書", 1 in 50 holds "予算", and 1 in
/// 20,000 holds "稟議"; titles, summaries and minutes hold the first two now and then. The
/// vocabulary forms none of them by accident. `indexedLines` false leaves the lines out of the
/// full-text table: the short terms never read it, and the largest library builds faster.
std::unique_ptr<TestLibrary> makeLibrary(int conversations, bool indexedLines) {
    auto lib = std::make_unique<TestLibrary>();
    std::mt19937 random(42);
    std::uniform_int_distribution<int> word(0, std::size(words) - 1);
    std::uniform_int_distribution<int> chance(0, 19'999);
    auto phrase = [&](int from, int to) {
        std::string text;
        for (int n = std::uniform_int_distribution<int>(from, to)(random); n > 0; --n)
            text += words[word(random)];
        return text;
    };
    auto salted = [&](std::string text, int per20000) {
        const int roll = chance(random);
        if (roll < per20000)
            text += "見積書";
        else if (roll < 2 * per20000)
            text += "予算";
        return text;
    };
    auto& store = lib->store();
    store.db.transaction([&] {
        for (int c = 0; c < conversations; ++c) {
            quillmere::testing::ConversationRow row;
            row.startedAt = TestLibrary::fixedNow.adding(-c * 4 * 3600.0);
            row.duration = 1200;
            row.title = salted(phrase(2, 4), 1000);
            std::string summary;
            for (int s = 0; s < 3; ++s)
                summary += salted(phrase(6, 12), 2000) + "。";
            row.summary = summary;
            std::string minutes = "## 決定事項\n";
            for (int p = 0; p < 4; ++p)
                minutes += "- " + salted(phrase(5, 10), 1000) + "\n";
            minutes += "## 次の作業\n";
            for (int p = 0; p < 3; ++p)
                minutes += "- " + phrase(4, 8) + "\n";
            row.minutes = minutes;
            const auto id = quillmere::testing::addConversation(store, row);
            for (int l = 0; l < linesPerConversation; ++l) {
                std::string text = phrase(4, 9);
                const int roll = chance(random);
                if (roll < 200)
                    text += "見積書";
                else if (roll < 600)
                    text += "予算";
                else if (roll == 600)
                    text += "稟議";
                if (indexedLines)
                    quillmere::testing::addLine(store, id, "apple", l * 4.0, l * 4.0 + 3.5, text);
                else
                    store.db.execute("INSERT INTO segments (conversation_id, engine, start, end, "
                                     "raw_text, text) VALUES (?, 'apple', ?, ?, ?, ?)",
                                     {id, l * 4.0, l * 4.0 + 3.5, text, text});
            }
        }
    });
    return lib;
}

/// The 2,000-conversation library (600,000 lines), built once and shared.
TestLibrary& library() {
    static std::unique_ptr<TestLibrary> shared = makeLibrary(2'000, true);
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
    int run() {
        sqlite3_reset(statement_);
        sqlite3_bind_text(statement_, 1, argument_.data(), static_cast<int>(argument_.size()),
                          SQLITE_STATIC);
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

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

/// The browser's search (100 conversations, 10 hits each, with the neighbouring lines), timed
/// run by run beside the anchor statement, interleaved so that a busy machine slows both alike;
/// median and 95th percentile of each.
void runSearch(benchmark::State& state, TestLibrary& lib, const char* query, const char* anchorSQL,
               const std::string& anchorArgument) {
    auto& store = lib.store();
    BareQuery anchor(store.db.path(), anchorSQL, anchorArgument);
    std::vector<double> searchTimes, anchorTimes;
    std::size_t found = 0;
    int anchorRows = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        anchorRows = anchor.run();
        const auto t1 = Clock::now();
        auto results = store.search(query, {}, 100, 10, true);
        const auto t2 = Clock::now();
        found = results.size();
        benchmark::DoNotOptimize(results);
        anchorTimes.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        searchTimes.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    state.counters["conversations"] = static_cast<double>(found);
    state.counters["p50_ms"] = percentile(searchTimes, 0.5);
    state.counters["p95_ms"] = percentile(searchTimes, 0.95);
    state.counters["anchor_p50_ms"] = percentile(anchorTimes, 0.5);
    state.counters["anchor_p95_ms"] = percentile(anchorTimes, 0.95);
    state.counters["anchor_rows"] = anchorRows;
}

constexpr const char* bareMatch =
    "SELECT conversation_id FROM search_index WHERE search_index MATCH ?";
constexpr const char* bareScan = "SELECT id FROM segments WHERE text LIKE ?";

// A three-character term: the trigram index, beside the bare MATCH of the same phrase.
void BM_SearchIndexedTerm(benchmark::State& state) {
    runSearch(state, library(), "見積書", bareMatch, "\"見積書\"");
}
BENCHMARK(BM_SearchIndexedTerm)->UseManualTime()->Unit(benchmark::kMillisecond);

// Two three-character terms that must both match somewhere in a conversation.
void BM_SearchTwoIndexedTerms(benchmark::State& state) {
    runSearch(state, library(), "見積書 打ち合わせ", bareMatch, "\"見積書\"");
}
BENCHMARK(BM_SearchTwoIndexedTerms)->UseManualTime()->Unit(benchmark::kMillisecond);

// A two-character term: LIKE over the plain tables, window by window from the newest; beside
// one bare LIKE scan of every line.
void BM_SearchShortTerm(benchmark::State& state) {
    runSearch(state, library(), "予算", bareScan, "%予算%");
}
BENCHMARK(BM_SearchShortTerm)->UseManualTime()->Unit(benchmark::kMillisecond);

// A rare two-character term: every window is scanned to the end.
void BM_SearchRareShortTerm(benchmark::State& state) {
    runSearch(state, library(), "稟議", bareScan, "%稟議%");
}
BENCHMARK(BM_SearchRareShortTerm)->UseManualTime()->Unit(benchmark::kMillisecond);

// The rare and the common two-character term in libraries of 5,000 and 10,000 conversations
// (1.5 and 3 million lines).
void BM_SearchShortTermLargeLibrary(benchmark::State& state) {
    static std::map<std::int64_t, std::unique_ptr<TestLibrary>> libraries;
    auto& lib = libraries[state.range(0)];
    if (!lib)
        lib = makeLibrary(static_cast<int>(state.range(0)), false);
    const bool rare = state.range(1) != 0;
    runSearch(state, *lib, rare ? "稟議" : "予算", bareScan, rare ? "%稟議%" : "%予算%");
}
BENCHMARK(BM_SearchShortTermLargeLibrary)
    ->ArgNames({"conversations", "rare"})
    ->Args({5'000, 0})
    ->Args({5'000, 1})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
