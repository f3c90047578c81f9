/*
 * Makes minutes from a transcript in two rounds of model requests: one for the notes of each part,
 * then one for an overview of all the notes. The method minutes drives the run in transcript
 * order, and a part whose guided request fails gets a plain summary reshaped into the same notes
 * type, so the later steps treat both kinds alike. Failures are absorbed as long as some part
 * yields notes. The prompts and the schema state the same limits in two forms, so change them
 * together.
 */
#include <exception>

#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Language/OnDeviceSummarizer.hpp"
#include "QuillmerePipeline/Text/TextRules.hpp"

namespace quillmere {

// Shared by the guided notes, the plain fallback summary and the overview, so an edit here affects
// all three requests.
const std::string OnDeviceSummarizer::minutesInstructions =
    "あなたは会議や会話の書き起こしから議事録の材料を書き出すアシスタントです。"
    "書き起こしに書かれていることだけを、書き起こしと同じ言語で書き、推測で補うことはしません。";
// The part's text is appended directly to this string, so the empty line at its end is what
// separates the request from the transcript.
const std::string OnDeviceSummarizer::notesRequest =
    "次は会話の書き起こしの一部です。各行の先頭の[分:秒]"
    "は会話の始まりからの時刻、その後の名前は話し手です。\n"
    "この部分の話題を1つか2つ挙げ、それぞれに見出しと、何が話されどう決まったかを2〜3文で書いてくだ"
    "さい。"
    "人の名前・数字・理由は残してください。\n"
    "はっきり決まったこと、誰かが「やります」と引き受けたことや「お願いします」と頼まれたこと（担当"
    "と期限も）、"
    "次回の予定があれば、それも書き出してください。\n"
    "話題を言い直しただけのものは決定事項にも宿題にも入れず、当てはまるものがなければ空のままにして"
    "ください。\n"
    "時刻は該当する行の[分:秒]をそのまま写してください。\n"
    "\n";
const std::string OnDeviceSummarizer::overviewRequest =
    "次は会話を話題ごとにまとめたものです。\n"
    "箇条書きではなく3〜4文の文章で全体の概要を書き、何についての会話か、主な結論と決定事項、"
    "残った課題がわかるようにしてください。ここに書かれていないことは加えないでください。\n"
    "\n";

namespace {

constexpr double guidedTemperature = 0.2;
const char* const fallbackTitle = "（この部分のまとめ）";

GenerationSchema::Property property(std::string name, std::string description,
                                    GenerationSchema schema) {
    return {std::move(name), std::move(description), std::move(schema), true};
}

GenerationSchema makePartSchema() {
    const auto text = GenerationSchema::string_();
    // Decisions, todos and next plans share one description of their time.
    const auto lineTime = property("time", "その発言がある行の先頭の時刻（例: 12:34）", text);
    // A topic does not use the shared time description, because its time is that of the line where
    // the topic begins, not of a single remark.
    auto topic = GenerationSchema::object(
        "Topic",
        {property("time", "その話題が始まった行の先頭の時刻（例: 12:34）", text),
         property("title", "話題の見出し（20文字以内）", text),
         property("body", "何が話されどう決まったかを2〜3文で。人の名前・数字・理由は残す", text)});
    auto decision = GenerationSchema::object(
        "Decision", {lineTime, property("text", "決まったことを1文で", text)});
    auto todo = GenerationSchema::object(
        "Todo",
        {lineTime, property("task", "やることを1文で", text),
         property("owner",
                  "担当する人。話し手の名前か話の中に出た名前。話からわからなければ「不明」", text),
         property("due", "期限。話の中に出た日付や期間。言われていなければ「不明」", text)});
    auto nextPlan = GenerationSchema::object(
        "NextPlan", {lineTime, property("text", "次回の会議や予定。日時がわかればそれも", text)});
    // Only topics have a lower bound, one to two per part as the request asks. The other lists
    // have just an upper bound, so the model can leave them empty instead of inventing an entry.
    return GenerationSchema::object(
        "PartNotes",
        {property("topics", "この部分の話題（1つか2つ）", GenerationSchema::array(topic, 1, 2)),
         property("decisions",
                  "はっきり決まったことだけ（「〜にします」「〜で決まり」など）。なければ空",
                  GenerationSchema::array(decision, std::nullopt, 3)),
         property(
             "todos",
             "誰かが引き受けたこと（「やります」）や頼まれたこと（「お願いします」）。なければ空",
             GenerationSchema::array(todo, std::nullopt, 3)),
         property("next", "次回の会議の日時や予定。なければ空",
                  GenerationSchema::array(nextPlan, std::nullopt, 2))});
}

// A plain bullet summary made into notes: its lines without marks, joined by spaces, as the body
// of one untimed topic.
MinutesComposer::PartNotes fallbackNotes(const std::string& answer) {
    std::vector<std::string> kept;
    for (const auto& raw : TextRules::splitAtLineFeeds(answer, false)) {
        auto line = text::trim(TextRules::lineFeedsToSpaces(raw));
        // Bullet marks go after the outer whitespace, and a line made only of marks ends up empty
        // and is dropped. For example, the lines "- A", "-" and "・B" give the body "A B".
        line = TextRules::trimCharacters(line, U"-・• ");
        if (!line.empty())
            kept.push_back(std::move(line));
    }
    MinutesComposer::PartNotes notes;
    notes.topics.push_back({std::nullopt, fallbackTitle, TextRules::join(kept, " ")});
    return notes;
}

}  // namespace

const GenerationSchema& OnDeviceSummarizer::partSchema() {
    // Built on the first call; C++ guarantees that concurrent first calls still build it only
    // once.
    static const GenerationSchema schema = makePartSchema();
    return schema;
}

MinutesComposer::PartNotes OnDeviceSummarizer::partNotes(const MinutesComposer::Part& part) const {
    GenerationOptions options;
    options.temperature = guidedTemperature;
    const auto json = model_->makeSession(minutesInstructions)
                          ->respond(notesRequest + part.text, partSchema(), true, options);
    auto notes = MinutesComposer::PartNotes::fromJsonText(json);
    // An unreadable answer becomes an exception, so minutes handles it like a failed request and
    // tries the plain summary.
    if (!notes)
        throw LanguageModelError(LanguageModelError::Kind::invalidAnswer,
                                 "notes do not read as PartNotes");
    return *notes;
}

std::string OnDeviceSummarizer::overview(const std::string& input) const {
    if (input.empty())
        return {};
    // The notes of a long conversation can outgrow one request, so they are condensed before the
    // overview is asked for.
    auto condensed = condense(input, importantFocus);
    return text::trim(ask(overviewRequest + condensed, minutesInstructions));
}

std::string OnDeviceSummarizer::minutes(const std::vector<SegmentDraft>& segments,
                                        const Progress& progress) const {
    const auto parts = MinutesComposer::parts(segments, chunkChars);
    if (parts.empty())
        return {};
    std::vector<MinutesComposer::PartWithNotes> notes;
    std::exception_ptr firstFailure;
    const auto n = static_cast<double>(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        try {
            notes.push_back({part, partNotes(part)});
        } catch (...) {
            // Saved before the fallback runs, and only once, so neither a later part nor a failed
            // fallback can replace the first guided error.
            if (!firstFailure)
                firstFailure = std::current_exception();
            try {
                auto answer = ask(condensingRequest(minutesFocus) + part.text, minutesInstructions);
                notes.push_back({part, fallbackNotes(answer)});
            } catch (...) {
                // Only the first guided failure is reported; this part stays out of the minutes.
            }
        }
        // The overview counts as one more step, hence n + 1: three parts report 0.25, 0.5 and
        // 0.75, and 1.0 follows after the overview. A part that failed still advances the
        // progress.
        if (progress)
            progress(static_cast<double>(i + 1) / (n + 1));
    }
    // There is at least one part here, and a part without notes has passed through the outer
    // catch, so firstFailure is set whenever notes is empty.
    if (notes.empty())
        std::rethrow_exception(firstFailure);

    // Stays without a value when the overview request throws, and the Markdown is then composed
    // from the notes alone.
    std::optional<std::string> overviewText;
    try {
        overviewText = overview(MinutesComposer::overviewInput(notes));
    } catch (...) {
        // Minutes without an overview are still minutes.
    }
    if (progress)
        progress(1.0);
    return MinutesComposer::markdown(overviewText, notes);
}

}  // namespace quillmere
