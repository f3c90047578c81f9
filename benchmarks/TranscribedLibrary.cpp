/*
 * Builds synthetic Japanese transcripts whose text follows from an integer alone, so two runs
 * store the same lines. The filler adds a recording, saves the transcript numbered by its place in
 * the loop, then titles and summarises the conversation whose ID it got back.
 */
#include "TranscribedLibrary.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace quillmere::benchmarks {

std::string unchanged(const std::string& text) { return text; }

std::vector<SegmentDraft> transcript(int variant) {
    static const char* const words[] = {"今日は", "打ち合わせ", "について", "確認", "します",
                                        "来週",   "資料",       "共有",     "予算", "進捗"};
    std::vector<SegmentDraft> lines;
    lines.reserve(linesPerTranscript);
    for (int i = 0; i < linesPerTranscript; ++i) {
        std::string text;
        for (int w = 0; w < 6; ++w)
            text.append(words[(i * 7 + w * 3 + variant) % std::size(words)]);
        text.append(" 第").append(std::to_string(i)).append("項 版");
        text.append(std::to_string(variant));
        std::string speaker = "話者 ";
        speaker.append(std::to_string(i % 3 + 1));
        lines.emplace_back(i * 4.0, i * 4.0 + 3.5, std::move(text), std::move(speaker));
    }
    return lines;
}

int largeLibrary() {
    // Text that is not a number reads as 0, which the lower bound lifts to 1.
    if (const char* n = std::getenv("QUILLMERE_BENCH_CONVERSATIONS"))
        return std::max(1, std::atoi(n));
    return 2'000;
}

void addTranscribedConversations(testing::TestLibrary& library, int conversations) {
    Store& store = library.store();
    for (int c = 0; c < conversations; ++c) {
        const auto ids = library.addRecording();
        store.saveTranscript(ids.conversationID, "apple", "m", "ja-JP", transcript(c), std::nullopt,
                             &unchanged);
        store.updateSummary(ids.conversationID, "会話 " + std::to_string(c), "要約です");
    }
}

}  // namespace quillmere::benchmarks
