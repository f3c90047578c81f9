/*
 * Fills a test library with made-up Japanese conversations by drawing words from one fixed-seed
 * generator and mixing in a few search terms at set rates. Each conversation row is added first,
 * because its id is needed to save the transcript lines under it. Large libraries are built on
 * first request and then kept by size for the rest of the process.
 */
#include "SearchLibrary.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Support/LibraryRows.hpp"

namespace quillmere::benchmarks {

using quillmere::testing::TestLibrary;

namespace {

std::string same(const std::string& s) { return s; }

// Phrases join these with no separator, so a new entry must not form a salted term either alone or
// across a join with a neighbour.
const char* const words[] = {"今日は", "打ち合わせ", "について", "確認", "します",     "来週",
                             "資料",   "共有",       "お願い",   "はい", "そうですね", "進捗",
                             "問題",   "ありません", "次に",     "担当", "決め",       "ましょう",
                             "えっと", "それでは",   "会議室",   "午後", "メール",     "送ります"};

}  // namespace

int largeLibraryLines() {
    // Text that is not a number, zero or a negative value gives 1 line, not the default.
    if (const char* n = std::getenv("QUILLMERE_BENCH_LARGE_LINES"))
        return std::max(1, std::atoi(n));
    return 60;
}

std::unique_ptr<TestLibrary> makeLibrary(int conversations, int lines) {
    auto lib = std::make_unique<TestLibrary>();
    // All draws share this generator, so adding, removing or reordering one changes every text
    // after it.
    std::mt19937 random(42);
    std::uniform_int_distribution<int> word(0, std::size(words) - 1);
    std::uniform_int_distribution<int> chance(0, 19'999);
    auto phrase = [&](int from, int to) {
        std::string text;
        for (int n = std::uniform_int_distribution<int>(from, to)(random); n > 0; --n)
            text += words[word(random)];
        return text;
    };
    // Two equal bands of one roll: with 1000, rolls 0-999 add the first term and 1000-1999 the
    // second, 5% each and never both.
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
            std::vector<SegmentDraft> drafts;
            drafts.reserve(static_cast<std::size_t>(lines));
            for (int l = 0; l < lines; ++l) {
                std::string text = phrase(4, 9);
                // Of 20,000 values, 200 give the first term, 400 the second and exactly one the
                // third.
                const int roll = chance(random);
                if (roll < 200)
                    text += "見積書";
                else if (roll < 600)
                    text += "予算";
                else if (roll == 600)
                    text += "稟議";
                drafts.emplace_back(l * 4.0, l * 4.0 + 3.5, std::move(text), std::string("話者 1"));
            }
            store.saveTranscript(id, "apple", "m", "ja-JP", drafts, std::nullopt, &same);
        }
    });
    return lib;
}

TestLibrary& largeSearchLibrary(int conversations) {
    static std::map<int, std::unique_ptr<TestLibrary>> libraries;
    // Keyed by conversation count alone, so a line count changed in the environment after the
    // first build has no effect on that size.
    auto& library = libraries[conversations];
    if (!library)
        library = makeLibrary(conversations, largeLibraryLines());
    return *library;
}

}  // namespace quillmere::benchmarks
