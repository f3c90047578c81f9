#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QuillmereCore/SearchIndex.hpp"
#include "QuillmereCore/Store.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;
using quillmere::testing::TempDir;
using quillmere::testing::TestLibrary;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int linesPerConversation = 300;

/// The large library's conversation count: QUILLMERE_BENCH_CONVERSATIONS, or 2,000 (600,000
/// lines).
int largeLibrary() {
    if (const char* n = std::getenv("QUILLMERE_BENCH_CONVERSATIONS"))
        return std::max(1, std::atoi(n));
    return 2'000;
}

std::string same(const std::string& s) { return s; }

std::vector<SegmentDraft> transcript(int variant) {
    static const char* const words[] = {"今日は", "打ち合わせ", "について", "確認", "します",
                                        "来週",   "資料",       "共有",     "予算", "進捗"};
    std::vector<SegmentDraft> lines;
    lines.reserve(linesPerConversation);
    for (int i = 0; i < linesPerConversation; ++i) {
        std::string text;
        for (int w = 0; w < 6; ++w)
            text.append(words[(i * 7 + w * 3 + variant) % std::size(words)]);
        text.append(" 第").append(std::to_string(i)).append("項");
        lines.emplace_back(i * 4.0, i * 4.0 + 3.5, std::move(text), "話者 1");
    }
    return lines;
}

/// A library as a build before the derived row ids left it (schema version 7: full-text rows
/// numbered in the order written, no pair table), kept as a file to copy; made once per size.
std::filesystem::path versionSevenLibrary(int conversations) {
    static std::map<int, std::pair<std::unique_ptr<TestLibrary>, std::filesystem::path>> made;
    auto& entry = made[conversations];
    if (!entry.first) {
        entry.first = std::make_unique<TestLibrary>();
        Store& store = entry.first->store();
        for (int c = 0; c < conversations; ++c) {
            const auto ids = entry.first->addRecording();
            store.saveTranscript(ids.conversationID, "apple", "m", "ja-JP", transcript(c),
                                 std::nullopt, &same);
            store.updateSummary(ids.conversationID, "会話 " + std::to_string(c), "要約です");
        }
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
        static_cast<double>(state.range(0)) * linesPerConversation;
}
BENCHMARK(BM_MigrateSearchIndex)
    ->ArgName("conversations")
    ->Arg(20)
    ->Arg(largeLibrary())
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
