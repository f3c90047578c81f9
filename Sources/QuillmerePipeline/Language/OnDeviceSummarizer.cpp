/*
 * Turns transcript lines into a title and bullet summary with a language model. `digest` joins the
 * lines, has `condense` shrink them to the size limit, sends the result with a fixed request and
 * parses the labelled answer. `condense` cuts text with `chunks` and puts each piece to `ask`,
 * which retries once when the prompt is too long. Lengths are counted in graphemes throughout, and
 * each model call gets a fresh session, so pieces do not influence each other.
 */
#include "QuillmerePipeline/Language/OnDeviceSummarizer.hpp"

#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Text/TextRules.hpp"

namespace quillmere {

// This text and `minutesFocus` end in a comma because `condensingRequest` places them in the
// middle of a sentence.
const std::string OnDeviceSummarizer::importantFocus =
    "重要な話題・決定事項・固有名詞・数字を残して、";
const std::string OnDeviceSummarizer::minutesFocus = "話題・決定事項・人の名前・数字を残して、";
const std::string OnDeviceSummarizer::summarizingInstructions =
    "あなたは会話の書き起こしを要約するアシスタントです。書き起こしに書かれていることだけを書きます"
    "。";
const std::string OnDeviceSummarizer::digestInstructions =
    "あなたは会話の書き起こしを要約するアシスタントです。書き起こしに書かれていることだけを、"
    "書き起こしと同じ言語で簡潔に書きます。";
const std::string OnDeviceSummarizer::digestRequest =
    "次は会話の書き起こし、またはその部分ごとの要約です。\n"
    "1行目は「題名: 」に続けて20文字以内の題名を書いてください。\n"
    "2行目からは「要約:」に続けて、主な要点を3〜5個、「- 」で始まる箇条書きで書いてください。\n"
    "各要点は30〜60文字の1文で、何が話されどう決まったか（決定・理由・人の名前・数字）を書き、"
    "見出しの言葉だけにはしないでください。会話にないことは書かないでください。\n"
    "\n";

namespace {

// A prompt of this length or less is not shortened when the model reports a context overflow; the
// error goes to the caller.
constexpr std::size_t retryThreshold = 800;
// Bounds the work when the model's summaries do not get short enough.
constexpr int maxCondensePasses = 4;

// Counts user-visible characters, not bytes; a Japanese character usually takes three bytes in
// UTF-8.
std::size_t length(std::string_view s) { return text::graphemeCount(s); }

// Trims spaces and tabs but keeps line breaks.
std::string trimSpaces(std::string_view s) { return TextRules::trimIf(s, TextRules::isSpaceOrTab); }

// Compiled on first use and kept, as is the summary label. Both accept an ASCII or a full-width
// colon.
const TextRules::Regex& titleLabel() {
    static const TextRules::Regex regex("題名[:：]\\s*");
    return regex;
}

const TextRules::Regex& summaryLabel() {
    static const TextRules::Regex regex("要約[:：]\\s*");
    return regex;
}

}  // namespace

OnDeviceSummarizer::OnDeviceSummarizer(std::shared_ptr<LanguageModel> model,
                                       std::int64_t chunkChars)
    : chunkChars(chunkChars), model_(std::move(model)) {}

// Translates the model's reason into text for the user. With a settings file given, the message
// names its path; otherwise a general wording is used.
OnDeviceSummarizer::Availability
OnDeviceSummarizer::availability(LanguageModel& model, const std::filesystem::path& settingsFile) {
    const auto a = model.availability();
    if (a.available)
        return Availability::ready();
    switch (a.reason) {
    case LanguageModel::UnavailableReason::deviceNotEligible:
        return Availability::unavailable("このコンピュータでは手元の言語モデルを使えません");
    case LanguageModel::UnavailableReason::notEnabled:
        if (!settingsFile.empty())
            return Availability::unavailable("手元の言語モデルが設定されていません（" +
                                             settingsFile.string() +
                                             " にサーバーのアドレスを書いてください）");
        return Availability::unavailable(
            "手元の言語モデルが設定されていません（データのフォルダの language-model.json "
            "にサーバーのアドレスを書いてください）");
    case LanguageModel::UnavailableReason::modelNotReady:
        // A server that does not answer looks the same as one still loading its model.
        if (!settingsFile.empty())
            return Availability::unavailable(
                "手元の言語モデルのサーバーが答えないか、準備中です。サーバーが動いているか、" +
                settingsFile.string() + " のアドレスを確かめてください");
        return Availability::unavailable(
            "手元の言語モデルを準備中です。しばらく待ってから試してください");
    case LanguageModel::UnavailableReason::other:
        break;
    }
    return Availability::unavailable("手元の言語モデルを使えません");
}

// Packs whole lines into pieces of at most `size` characters and splits only a line that is too
// long by itself. With size 5, the lines "ab", "cd" and "efghijk" give "ab\ncd", "efghi" and "jk".
std::vector<std::string> OnDeviceSummarizer::chunks(std::string_view text, std::int64_t size) {
    // At least 1, because a limit of 0 would keep the splitting loop below from advancing and a
    // negative size would turn into a huge one.
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(size, 1));
    std::vector<std::string> result;
    std::string current;
    std::size_t currentLength = 0;
    for (const auto& line : TextRules::splitAtLineFeeds(text, false)) {
        const auto n = length(line);
        // The extra 1 is the line feed that joins the line to the piece: 2 + 2 + 1 just fits a
        // limit of 5.
        if (!current.empty() && currentLength + n + 1 > limit) {
            result.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            current.clear();
            currentLength = 0;
        }
        if (n > limit) {
            auto characters = text::graphemes(line);
            std::size_t from = 0;
            while (characters.size() - from > limit) {
                std::string piece;
                for (std::size_t i = from; i < from + limit; ++i)
                    piece += characters[i];
                result.push_back(std::move(piece));
                from += limit;
            }
            // The tail of a long line stays open in `current`, so following short lines can still
            // join it.
            for (std::size_t i = from; i < characters.size(); ++i)
                current += characters[i];
            currentLength = characters.size() - from;
            continue;
        }
        if (!current.empty()) {
            current += '\n';
            ++currentLength;
        }
        current += line;
        currentLength += n;
    }
    if (!current.empty())
        result.push_back(std::move(current));
    return result;
}

std::string OnDeviceSummarizer::ask(const std::string& prompt,
                                    const std::string& instructions) const {
    const GenerationOptions options;
    try {
        return model_->makeSession(instructions)->respond(prompt, options);
    } catch (const LanguageModelError& error) {
        // Only a context overflow of a prompt longer than 800 is retried, cut to two thirds: 900
        // characters become 600. A failure of the second attempt is not caught here.
        const auto n = length(prompt);
        if (!error.isContextWindow() || n <= retryThreshold)
            throw;
    }
    // The request comes first in every prompt, so the cut loses only the end of the transcript.
    const auto shorter = text::graphemePrefix(prompt, length(prompt) * 2 / 3);
    return model_->makeSession(instructions)->respond(shorter, options);
}

std::string OnDeviceSummarizer::condensingRequest(std::string_view focus) {
    return "次は会話の書き起こしの一部です。" + std::string(focus) +
           "5行以内の箇条書きで要約してください。\n\n";
}

// Text within the limit comes back untouched. Otherwise each pass summarizes the pieces and joins
// the answers, and the next pass works on that shorter text until it fits or the passes run out.
std::string OnDeviceSummarizer::condense(const std::string& text, const std::string& focus) const {
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(chunkChars, 1));
    if (length(text) <= limit)
        return text;
    std::string current = text;
    for (int pass = 0; pass < maxCondensePasses; ++pass) {
        std::vector<std::string> answers;
        for (const auto& piece : chunks(current, chunkChars)) {
            try {
                answers.push_back(
                    text::trim(ask(condensingRequest(focus) + piece, summarizingInstructions)));
            } catch (const std::exception&) {
                // A piece the model cannot summarize is left out of this pass.
            }
        }
        // If every piece failed, this is empty, which ends the loop and makes the result empty.
        current = TextRules::join(answers, "\n");
        if (length(current) <= limit)
            break;
    }
    // Enforces the limit even when the last pass left the text too long, at the cost of its end.
    return text::graphemePrefix(current, limit);
}

bool OnDeviceSummarizer::worthADigest(const std::vector<std::string>& lines) {
    return length(TextRules::join(lines, "\n")) >= digestMinimum;
}

// Absent when the lines are too short or the answer has nothing usable. A failure of the final
// request reaches the caller, unlike failures of single pieces inside `condense`.
std::optional<OnDeviceSummarizer::Digest>
OnDeviceSummarizer::digest(const std::vector<std::string>& lines) const {
    if (!worthADigest(lines))
        return std::nullopt;
    const auto joined = TextRules::join(lines, "\n");
    const auto condensed = condense(joined, importantFocus);
    return parseDigest(ask(digestRequest + condensed, digestInstructions));
}

// Reads the answer line by line and tolerates Markdown around the labels: "**題名: 会議**" loses its
// leading stars before matching and its trailing ones in the title trim, leaving "会議".
std::optional<OnDeviceSummarizer::Digest> OnDeviceSummarizer::parseDigest(std::string_view answer) {
    std::string title;
    std::vector<std::string> summary;
    bool inSummary = false;
    for (const auto& raw : TextRules::splitAtLineFeeds(answer, true)) {
        auto line = trimSpaces(raw);
        // On a line of markers alone the search gives `npos`, and the erase then empties the line.
        line.erase(0, line.find_first_not_of("*#"));
        line = trimSpaces(line);
        if (auto end = titleLabel().matchAtStart(line); end >= 0) {
            title =
                TextRules::trimCharacters(line.substr(static_cast<std::size_t>(end)), U"「」\"*# ");
            continue;
        }
        if (auto end = summaryLabel().matchAtStart(line); end >= 0) {
            // Text on the same line as the label becomes the first summary line.
            auto rest = line.substr(static_cast<std::size_t>(end));
            if (!rest.empty())
                summary.push_back(std::move(rest));
            inSummary = true;
            continue;
        }
        // Lines before either label are dropped as preamble. Once a title is known, lines count as
        // summary even if the summary label never appears.
        if ((inSummary || !title.empty()) && !line.empty())
            summary.push_back(std::move(line));
    }
    // Without a title, the first summary line stands in, freed of its bullet and cut to 20
    // characters.
    if (title.empty() && !summary.empty())
        title = text::graphemePrefix(TextRules::trimCharacters(summary.front(), U"- ・"), 20);
    auto joined = text::trim(TextRules::join(summary, "\n"));
    if (title.empty() && joined.empty())
        return std::nullopt;
    // The request asks for 20 characters, but a title of up to 40 is kept whole.
    return Digest{text::graphemePrefix(title, 40), std::move(joined)};
}

}  // namespace quillmere
