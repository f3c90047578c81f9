#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "Support/LibraryRows.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;
using quillmere::testing::TestLibrary;

namespace {

constexpr int libraryConversations = 2'000;
constexpr int linesPerConversation = 300;

/// A synthetic library of 2,000 conversations, four hours apart (so they span the search
/// windows), each with 300 Japanese lines of one engine. About 1 line in 100 holds "見積書",
/// 1 in 50 holds "予算", and 1 in 20,000 holds "稟議"; the vocabulary forms none of them by
/// accident. Built once and shared by the benchmarks.
TestLibrary& library() {
    static std::unique_ptr<TestLibrary> shared = [] {
        auto lib = std::make_unique<TestLibrary>();
        static const char* const words[] = {
            "今日は", "打ち合わせ", "について", "確認", "します",     "来週",
            "資料",   "共有",       "お願い",   "はい", "そうですね", "進捗",
            "問題",   "ありません", "次に",     "担当", "決め",       "ましょう",
            "えっと", "それでは",   "会議室",   "午後", "メール",     "送ります"};
        std::mt19937 random(42);
        std::uniform_int_distribution<int> word(0, std::size(words) - 1);
        std::uniform_int_distribution<int> length(4, 9);
        std::uniform_int_distribution<int> chance(0, 19'999);
        auto& store = lib->store();
        store.db.transaction([&] {
            for (int c = 0; c < libraryConversations; ++c) {
                auto r = lib->newRecording();
                r.startedAt = TestLibrary::fixedNow.adding(-c * 4 * 3600.0);
                auto id = store.insertRecording(r).conversationID;
                for (int l = 0; l < linesPerConversation; ++l) {
                    std::string text;
                    for (int n = length(random); n > 0; --n)
                        text += words[word(random)];
                    int roll = chance(random);
                    if (roll < 200)
                        text += "見積書";
                    else if (roll < 600)
                        text += "予算";
                    else if (roll == 600)
                        text += "稟議";
                    quillmere::testing::addLine(store, id, "apple", l * 4.0, l * 4.0 + 3.5, text);
                }
            }
        });
        return lib;
    }();
    return *shared;
}

/// The browser's search: 100 conversations, 10 hits each, with the neighbouring lines.
void runSearch(benchmark::State& state, const char* query) {
    auto& store = library().store();
    std::size_t found = 0;
    for (auto _ : state) {
        auto results = store.search(query, {}, 100, 10, true);
        found = results.size();
        benchmark::DoNotOptimize(results);
    }
    state.counters["conversations"] = static_cast<double>(found);
}

// A three-character term: one query of the trigram index.
void BM_SearchIndexedTerm(benchmark::State& state) { runSearch(state, "見積書"); }
BENCHMARK(BM_SearchIndexedTerm)->Unit(benchmark::kMillisecond);

// A two-character term: LIKE over the plain tables, window by window from the newest.
void BM_SearchShortTerm(benchmark::State& state) { runSearch(state, "予算"); }
BENCHMARK(BM_SearchShortTerm)->Unit(benchmark::kMillisecond);

// A rare two-character term: every window is scanned to the end.
void BM_SearchRareShortTerm(benchmark::State& state) { runSearch(state, "稟議"); }
BENCHMARK(BM_SearchRareShortTerm)->Unit(benchmark::kMillisecond);

}  // namespace
