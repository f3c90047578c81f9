#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BareLibraryInserts.hpp"
#include "QuillmereCore/Search/SearchIndex.hpp"
#include "SideBySide.hpp"
#include "Support/TestLibrary.hpp"
#include "TranscribedLibrary.hpp"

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

using Clock = std::chrono::steady_clock;

using benchmarks::largeLibrary;
using benchmarks::linesPerTranscript;
using benchmarks::transcript;

std::string same(const std::string& s) { return s; }

/// A library of conversations with a titled, summarised 300-line transcript each, written as the
/// pipeline writes them; made once per size.
TestLibrary& transcribedLibrary(int conversations) {
    static std::map<int, std::unique_ptr<TestLibrary>> libraries;
    auto& lib = libraries[conversations];
    if (!lib) {
        lib = std::make_unique<TestLibrary>();
        benchmarks::addTranscribedConversations(*lib, conversations);
    }
    return *lib;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

/// A conversation in the middle of the library (`after` conversations further on in id order).
std::int64_t middleConversation(Store& store, int after = 0) {
    auto rows = store.db.query("SELECT id FROM conversations ORDER BY id LIMIT 1 OFFSET "
                               "(SELECT COUNT(*) / 2 FROM conversations) + ?",
                               after);
    return rows.front().int_("id").value_or(1);
}

MirrorTranscript bareTranscript(const std::vector<SegmentDraft>& lines) {
    MirrorTranscript t{"bare", std::string("m"), std::string("ja-JP"), {}};
    for (const auto& l : lines)
        t.segments.push_back(MirrorSegment{l.start, l.end, l.speaker, l.text});
    return t;
}

std::vector<std::string> pairTexts(const std::vector<SegmentDraft>& lines) {
    std::vector<std::string> pairs;
    for (const auto& l : lines)
        pairs.push_back(SearchIndex::pairText(l.text));
    return pairs;
}

// Saving a second engine's 300-line transcript of one conversation, again and again (each save
// replaces the last one's lines and rows), beside the anchor: the same replacement written with
// bare prepared statements into a neighbouring conversation of the same library, in one
// transaction, reading what the store reads (the previous lines' full-text rows and texts from
// the index, each row deleted by row id and its pair row by the pairs of the text read; the
// segments deleted by engine; the 300 new segments, full-text and pair rows inserted; the
// transcript row and the conversation's update time written; committed). The two run in turns,
// the one going first changing every round.
void BM_SaveTranscript(benchmark::State& state) {
    auto& lib = transcribedLibrary(static_cast<int>(state.range(0)));
    Store& store = lib.store();
    const auto id = middleConversation(store);
    const auto replacedID = middleConversation(store, 1);
    const std::vector<SegmentDraft> lines[] = {transcript(1'000'001), transcript(1'000'002)};
    const MirrorTranscript bare[] = {bareTranscript(lines[0]), bareTranscript(lines[1])};
    const std::vector<std::string> pairs[] = {pairTexts(lines[0]), pairTexts(lines[1])};
    // The slots a second engine's lines take after the first engine's 300.
    const std::int64_t slot = SearchIndex::firstLineSlot + linesPerTranscript;
    benchmarks::BareLibraryInserts anchor(store.db.path());
    // Off the clock: every timed save and every timed replacement has lines to replace (the
    // saved engine's lines stay between repetitions; the anchor's are removed at the end).
    anchor.begin();
    anchor.insertLines(replacedID, bare[1], pairs[1], slot);
    anchor.commit();
    store.saveTranscript(id, "whisper", "m", "ja-JP", lines[1], std::nullopt, &same);

    int saves = 0, replacements = 0;
    bench::SideBySide sides;
    sides.add("save", [&] {
        store.saveTranscript(id, "whisper", "m", "ja-JP", lines[saves++ % 2], std::nullopt, &same);
    });
    sides.add("bare", [&] {
        const int next = replacements++ % 2;
        anchor.begin();
        anchor.replaceLines(replacedID, bare[next], pairs[next], slot, 1.0 * replacements);
        anchor.commit();
    });
    for (auto _ : state)
        state.SetIterationTime(sides.round());
    // The library is left as it was found, for the next repetition.
    anchor.begin();
    anchor.removeStoredLines(replacedID, "bare");
    anchor.commit();
    state.counters["library_lines"] = static_cast<double>(state.range(0)) * linesPerTranscript;
    sides.report(state);
}
BENCHMARK(BM_SaveTranscript)
    ->ArgName("conversations")
    ->Arg(20)
    ->Arg(largeLibrary())
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Saving a 300-line transcript of an engine the conversation has no lines of yet, as the
// pipeline does after transcribing (the lines are removed again off the clock), beside the
// anchor: the same first save written with bare prepared statements into a neighbouring
// conversation in one transaction (the engine's full-text rows looked for in the index and
// its segments by a DELETE, both finding none; the 300 segments, full-text and pair rows
// inserted; the transcript row and the conversation's update time written; committed). The
// two run in turns, the one going first changing every round.
void BM_SaveNewTranscript(benchmark::State& state) {
    auto& lib = transcribedLibrary(static_cast<int>(state.range(0)));
    Store& store = lib.store();
    const auto id = middleConversation(store);
    const auto anchorID = middleConversation(store, 1);
    const auto lines = transcript(1'000'003);
    const MirrorTranscript bare = bareTranscript(lines);
    const std::vector<std::string> pairs = pairTexts(lines);
    const std::int64_t slot = SearchIndex::firstLineSlot + linesPerTranscript;
    benchmarks::BareLibraryInserts anchor(store.db.path());
    bench::SideBySide sides;
    sides.add("save",
              [&] { store.saveTranscript(id, "first", "m", "ja-JP", lines, std::nullopt, &same); });
    sides.add("bare", [&] {
        anchor.begin();
        anchor.replaceLines(anchorID, bare, pairs, slot, 1.0);
        anchor.commit();
    });
    for (auto _ : state) {
        state.SetIterationTime(sides.round());
        anchor.begin();
        anchor.removeLines(anchorID, bare, pairs, slot);
        anchor.commit();
        store.deleteTranscript(id, "first");
    }
    state.counters["library_lines"] = static_cast<double>(state.range(0)) * linesPerTranscript;
    sides.report(state);
}
BENCHMARK(BM_SaveNewTranscript)
    ->ArgName("conversations")
    ->Arg(20)
    ->Arg(largeLibrary())
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Renaming a conversation (its title's full-text and pair rows are rewritten), beside the
// anchor: the bare UPDATE of the conversation's row alone.
void BM_RenameConversation(benchmark::State& state) {
    auto& lib = transcribedLibrary(static_cast<int>(state.range(0)));
    Store& store = lib.store();
    const auto id = middleConversation(store);
    sqlite3* bare = nullptr;
    sqlite3_open_v2(store.db.path().c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* update = nullptr;
    sqlite3_exec(bare, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(bare, "UPDATE conversations SET title = ?, updated_at = ? WHERE id = ?", -1,
                       &update, nullptr);
    std::vector<double> renameTimes, anchorTimes;
    int round = 0;
    for (auto _ : state) {
        const std::string title = "改題 " + std::to_string(round++);
        const auto t0 = Clock::now();
        sqlite3_bind_text(update, 1, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(update, 2, 1.0 * round);
        sqlite3_bind_int64(update, 3, id);
        sqlite3_step(update);
        sqlite3_reset(update);
        const auto t1 = Clock::now();
        store.updateTitle(id, title, true);
        const auto t2 = Clock::now();
        anchorTimes.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        renameTimes.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    sqlite3_finalize(update);
    sqlite3_close_v2(bare);
    state.counters["library_lines"] = static_cast<double>(state.range(0)) * linesPerTranscript;
    state.counters["p50_ms"] = percentile(renameTimes, 0.5);
    state.counters["p95_ms"] = percentile(renameTimes, 0.95);
    state.counters["bare_p50_ms"] = percentile(anchorTimes, 0.5);
}
BENCHMARK(BM_RenameConversation)
    ->ArgName("conversations")
    ->Arg(20)
    ->Arg(largeLibrary())
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
