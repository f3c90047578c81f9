#include "QuillmerePipeline/Text/WhisperCleanup.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <unicode/uchar.h>

#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Text/TextRules.hpp"

namespace quillmere::WhisperCleanup {

namespace {

const std::unordered_set<std::string>& stockPhrases() {
    static const std::unordered_set<std::string> phrases = {
        "ご視聴ありがとうございました",
        "ご視聴ありがとうございます",
        "最後までご視聴いただきありがとうございました",
        "チャンネル登録よろしくお願いします",
        "チャンネル登録お願いします",
        "高評価とチャンネル登録お願いします",
        "次回もお楽しみに",
        "おやすみなさいませ",
        "thanksforwatching",
        "thankyouforwatching",
    };
    return phrases;
}

const TextRules::Regex& loopRun() {
    static const TextRules::Regex regex("(.{1,12}?)\\1{3,}");
    return regex;
}

const TextRules::Regex& spaceRun() {
    static const TextRules::Regex regex("[ 　]{2,}");
    return regex;
}

bool isMeaningful(char32_t c) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0 ||
           (c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF);
}

bool endsSentence(std::string_view line) {
    static constexpr std::array<std::string_view, 7> marks = {"。", "．", ".", "！",
                                                              "!",  "？", "?"};
    const auto last = TextRules::lastCharacter(line);
    for (auto mark : marks)
        if (last == mark)
            return true;
    return false;
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> clean(std::string_view raw) {
    // The transcriber cleans each segment and then each merged line again, so a cleaned line
    // must come through unchanged. One round may not give that: squashing can leave a line that
    // is junk ("mmmm" and three bytes read as U+FFFD become "m" and three U+FFFD), a stock
    // phrase, or a loop the five passes did not reach. Rounds go on until the text stays as it
    // is; after the first (which reads bytes that are no UTF-8 as U+FFFD) each round that
    // changes the text shortens it, so they end within its length.
    std::string current(raw);
    for (std::size_t round = 0; round <= raw.size() + 1; ++round) {
        auto t = text::trim(current);
        if (t.empty() || isStockPhrase(t) || isJunk(t))
            return std::nullopt;
        auto squashed = squashLoops(t);
        if (squashed.empty())
            return std::nullopt;
        if (squashed == current)
            return squashed;
        current = std::move(squashed);
    }
    return current;
}

bool isStockPhrase(std::string_view raw) {
    static constexpr std::u32string_view marks = U"。、.,!！?？「」";
    const auto key = TextRules::removeIf(text::lowercased(raw), [](char32_t c) {
        return text::isWhitespace(c) || marks.find(c) != std::u32string_view::npos;
    });
    return stockPhrases().contains(key);
}

bool isJunk(std::string_view raw) {
    if (text::graphemeCount(raw) < 3)
        return false;
    const auto scalars = text::toUtf32(raw);
    std::size_t meaningful = 0;
    for (char32_t c : scalars)
        if (isMeaningful(c))
            ++meaningful;
    return static_cast<double>(meaningful) < 0.3 * static_cast<double>(scalars.size());
}

std::string squashLoops(std::string_view raw) {
    std::string current(raw);
    for (int pass = 0; pass < 5; ++pass) {
        auto next = loopRun().replaceAll(current, "$1");
        if (next == current)
            break;
        current = std::move(next);
    }
    current = spaceRun().replaceAll(current, " ");
    return TextRules::trimIf(current, TextRules::isSpaceOrTab);
}

std::vector<SegmentDraft> merge(const std::vector<SegmentDraft>& segments, double maxGap,
                                double maxSeconds, std::int64_t maxChars) {
    std::vector<SegmentDraft> lines;
    for (const auto& segment : segments) {
        if (!lines.empty()) {
            auto& last = lines.back();
            const auto joinedLength = static_cast<std::int64_t>(text::graphemeCount(last.text) +
                                                                text::graphemeCount(segment.text));
            if (segment.start - last.end <= maxGap && segment.end - last.start <= maxSeconds &&
                joinedLength <= maxChars && !last.text.empty() && !endsSentence(last.text)) {
                const bool spaced = isASCIILetter(last.text.back()) && !segment.text.empty() &&
                                    static_cast<unsigned char>(segment.text.front()) < 0x80;
                if (spaced)
                    last.text += ' ';
                last.text += segment.text;
                last.end = std::max(last.end, segment.end);
                continue;
            }
        }
        lines.push_back(segment);
    }
    return lines;
}

}  // namespace quillmere::WhisperCleanup
