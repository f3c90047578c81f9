/*
 * Times how long it takes to turn a large library into mirror batches and to apply those batches
 * to an empty library. Both benchmarks share one seeded library, made on first use. `buildAll`
 * walks it with a cursor and returns the encoded batches: the first benchmark times that walk, the
 * second runs it once beforehand and uses the bytes as input. Both compare the conversations
 * copied with `libraryConversations`, so an incomplete copy ends as an error instead of a
 * flattering time.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BareLibraryInserts.hpp"
#include "QuillmereCore/Records/MirrorBatch.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;
using quillmere::testing::TestLibrary;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int libraryConversations = 2'000;
constexpr int linesPerConversation = 300;
constexpr std::int64_t maxConversations = 200;
constexpr std::int64_t maxBytes = 4'194'304;

// Handed to `saveTranscript` as its text function; it gives back its input, so the seeded lines
// are not altered by it.
std::string same(const std::string& s) { return s; }

/// A library of 2,000 transcribed conversations of 300 lines each, made once.
TestLibrary& seededLibrary() {
    // The initialiser runs on the first call only and later calls get the same library, so callers
    // must fetch it before their timed loop and leave its contents unchanged for the next
    // benchmark.
    static std::unique_ptr<TestLibrary> library = [] {
        auto made = std::make_unique<TestLibrary>();
        Store& store = made->store();
        store.db.transaction([&] {
            for (int c = 0; c < libraryConversations; ++c) {
                auto r = made->newRecording();
                // Each conversation starts an hour before the one made before it: number 0 at
                // `fixedNow`, number 1,999 1,999 hours earlier, so no two share a start.
                r.startedAt = TestLibrary::fixedNow.adding(-3600.0 * c);
                const auto ids = store.insertRecording(r);
                std::vector<SegmentDraft> lines;
                lines.reserve(linesPerConversation);
                // Line i starts at 4i seconds and lasts 3.5, so the last, i = 299, runs from 1196
                // to 1199.5. Both numbers go into the text, which keeps every line of the library
                // distinct.
                for (int i = 0; i < linesPerConversation; ++i)
                    lines.emplace_back(i * 4.0, i * 4.0 + 3.5,
                                       "今日の議題について確認します 第" + std::to_string(i) +
                                           "項 会話" + std::to_string(c),
                                       "話者 " + std::to_string(i % 3 + 1));
                store.saveTranscript(ids.conversationID, "apple", "m", "ja-JP", lines, std::nullopt,
                                     &same);
                store.updateSummary(ids.conversationID, "会話 " + std::to_string(c), "要約");
            }
        });
        return made;
    }();
    return *library;
}

/// Every batch of a fresh copy, as the receiver would seal them.
std::vector<std::vector<std::uint8_t>> buildAll(Store& store, std::int64_t& conversations) {
    std::vector<std::vector<std::uint8_t>> out;
    std::optional<MirrorCursor> cursor;
    // Set back on each call because the caller passes the same variable every iteration; otherwise
    // three iterations would add up to 6,000 and fail the check against 2,000.
    conversations = 0;
    // There is no bound here: the loop ends when the store has no further batch to give. Only
    // number 0 passes true for the argument after `seq`.
    for (std::int64_t seq = 0;; ++seq) {
        auto made = store.mirrorBatch("bench", 1, seq, seq == 0, cursor, {}, 0, std::nullopt,
                                      maxConversations, maxBytes);
        if (!made)
            break;
        conversations += static_cast<std::int64_t>(made->batch.conversations.size());
        out.push_back(made->batch.jsonData());
        // The next call resumes from this cursor, so it must be taken over before the loop goes
        // round.
        cursor = made->cursor;
    }
    return out;
}

// Selecting, reading and encoding every batch of the library for a new device.
void BM_MirrorBuildBatches(benchmark::State& state) {
    Store& store = seededLibrary().store();
    std::int64_t sent = 0;
    for (auto _ : state) {
        auto batches = buildAll(store, sent);
        benchmark::DoNotOptimize(batches);
    }
    // Holds the count of the last iteration alone, as `buildAll` starts again from 0.
    if (sent != libraryConversations)
        state.SkipWithError("not every conversation was sent");
    state.SetItemsProcessed(state.iterations() * libraryConversations);
    state.counters["conversations/s"] = benchmark::Counter(
        static_cast<double>(libraryConversations), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MirrorBuildBatches)->Unit(benchmark::kMillisecond)->Iterations(3);

// Decoding and applying those batches to an empty recorder library, beside the anchor: the same
// rows inserted with bare prepared statements into the same tables of another empty library, one
// transaction a batch, every value (row ids and pair texts too) worked out beforehand. The one
// going first changes every iteration, so that neither always writes beside the other's pages.
void BM_MirrorApplyBatches(benchmark::State& state) {
    std::int64_t sent = 0;
    const auto batches = buildAll(seededLibrary().store(), sent);
    // One entry for each batch, in the same order, so that the bare inserts commit at the same
    // points as the batches divide the rows.
    std::vector<std::vector<benchmarks::BareConversation>> bare;
    for (const auto& bytes : batches) {
        auto& rows = bare.emplace_back();
        for (const auto& c : MirrorBatch::fromJSON(bytes).conversations)
            rows.push_back(benchmarks::prepareBare(c));
    }
    double applySeconds = 0, bareSeconds = 0;
    bool applyFirst = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto recorder = std::make_unique<TestLibrary>();
        auto anchorLibrary = std::make_unique<TestLibrary>();
        benchmarks::BareLibraryInserts anchor(anchorLibrary->store().db.path());
        // Measured with a clock of its own, since the benchmark's timer leaves out the bare
        // inserts and the two sums must be comparable. Decoding the JSON is part of the time.
        const auto apply = [&] {
            const auto t0 = Clock::now();
            for (const auto& bytes : batches)
                recorder->store().applyMirror(MirrorBatch::fromJSON(bytes), TestLibrary::fixedNow);
            return std::chrono::duration<double>(Clock::now() - t0).count();
        };
        const auto insertBare = [&] {
            const auto t0 = Clock::now();
            for (const auto& rows : bare) {
                anchor.begin();
                for (const auto& c : rows)
                    anchor.insert(c);
                anchor.commit();
            }
            return std::chrono::duration<double>(Clock::now() - t0).count();
        };
        // Only the apply counts as the iteration's time.
        if (applyFirst) {
            state.ResumeTiming();
            applySeconds += apply();
            state.PauseTiming();
            bareSeconds += insertBare();
        } else {
            bareSeconds += insertBare();
            state.ResumeTiming();
            applySeconds += apply();
            state.PauseTiming();
        }
        applyFirst = !applyFirst;
        if (recorder->store().mirrorState().conversations != libraryConversations)
            state.SkipWithError("copy incomplete");
        // Both libraries are torn down while the timer is still paused, so that their removal is
        // not counted.
        recorder.reset();
        anchorLibrary.reset();
        // The timer has to be running again when the iteration ends, because the next one begins
        // by pausing it.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * libraryConversations);
    // Conversations over all iterations: 4 × 2,000 = 8,000, so 16 seconds of applying in total
    // would show as 2 ms each.
    const double conversations = static_cast<double>(state.iterations() * libraryConversations);
    state.counters["conversations/s"] = benchmark::Counter(
        static_cast<double>(libraryConversations), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["apply_ms_per_conversation"] = applySeconds / conversations * 1e3;
    state.counters["bare_ms_per_conversation"] = bareSeconds / conversations * 1e3;
    state.counters["apply_in_bare"] = applySeconds / bareSeconds;
}
// An even number, so that the apply and the bare inserts each go first twice.
BENCHMARK(BM_MirrorApplyBatches)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
