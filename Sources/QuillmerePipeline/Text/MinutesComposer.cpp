/*
 * Works on both sides of the language-model requests for the minutes. Before them, transcriptLines
 * joins segments into timed lines and parts packs those lines into pieces of bounded length. After
 * them, PartNotes::fromJson or fromJsonText turns an answer into notes, overviewInput condenses
 * the notes into one text, and markdown folds the same notes into the final document. Notes stay
 * paired with their Part, because its start and end decide whether a time in a note is believed.
 * Nothing is kept between calls.
 */
#include "QuillmerePipeline/Text/MinutesComposer.hpp"

#include <algorithm>
#include <array>

#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereCore/Text/MinutesMarkup.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Text/TextRules.hpp"

namespace quillmere::MinutesComposer {

namespace {

// Counts user-perceived characters without the ellipsis, so a clipped text can be 81 characters
// long.
constexpr std::size_t clipLength = 80;
constexpr double windowSlack = 5;

std::size_t length(std::string_view s) { return text::graphemeCount(s); }

std::string clipped(const std::string& s) {
    if (length(s) <= clipLength)
        return s;
    return text::graphemePrefix(s, clipLength) + "…";
}

// Builds a form meant for comparing, not for printing. Letter case and symbols such as "+"
// survive, so "API" and "api" give different keys.
std::string comparisonKey(std::string_view s) {
    static constexpr std::u32string_view extra = U"、。・「」（）()";
    return TextRules::removeIf(s, [](char32_t c) {
        return text::isWhitespace(c) || TextRules::isPunctuation(c) ||
               extra.find(c) != std::u32string_view::npos;
    });
}

// Reading of the notes JSON: a present value of the wrong type makes the whole notes unreadable.
bool readText(const Json& object, const char* key, bool required, std::string& out) {
    // A null counts as present and is no string, so it fails even where the key is not required;
    // readOptional is the reader that accepts null.
    auto it = object.find(key);
    if (it == object.end())
        return !required;
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

bool readOptional(const Json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

// Stops at the first bad element and leaves the earlier ones in the output list, so the caller
// must discard that list when this returns false, as fromJson does.
template <class T, class Read>
bool readList(const Json& object, const char* key, std::vector<T>& out, Read read) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_array())
        return false;
    for (const auto& element : *it) {
        if (!element.is_object())
            return false;
        T value;
        if (!read(element, value))
            return false;
        out.push_back(std::move(value));
    }
    return true;
}

bool readTopic(const Json& j, Topic& t) {
    return readText(j, "title", true, t.title) && readText(j, "body", true, t.body) &&
           readOptional(j, "time", t.time);
}

bool readItem(const Json& j, Item& i) {
    return readText(j, "text", true, i.text) && readOptional(j, "time", i.time);
}

bool readTodo(const Json& j, Todo& t) {
    return readText(j, "task", true, t.task) && readOptional(j, "time", t.time) &&
           readOptional(j, "owner", t.owner) && readOptional(j, "due", t.due);
}

void putOptional(Json& j, const char* key, const std::optional<std::string>& value) {
    if (value)
        j[key] = *value;
}

Json itemJson(const Item& item) {
    Json j = {{"text", item.text}};
    putOptional(j, "time", item.time);
    return j;
}

struct TopicEntry {
    double time;
    std::string title;
    std::string body;
};

struct ItemEntry {
    std::optional<double> time;
    std::string text;
};

struct TodoEntry {
    std::optional<double> time;
    Todo todo;
};

// Clips before comparing, so the newcomer has the same form as the stored entries. The first of
// several similar texts wins and keeps its own time, even an absent one.
void add(std::vector<ItemEntry>& list, std::optional<double> time, const std::string& text) {
    auto clippedText = clipped(text);
    if (clippedText.empty() || isNone(clippedText))
        return;
    for (const auto& entry : list)
        if (sameText(entry.text, clippedText))
            return;
    list.push_back({time, std::move(clippedText)});
}

std::string timed(const std::string& text, std::optional<double> time) {
    if (!time)
        return "- " + text;
    return "- " + text + "（" + Formatters::clock(*time) + "）";
}

// Folds the ways of saying nothing into one word: an absent value, an empty one and "未定" all print
// as "不明".
std::string orUnknown(const std::optional<std::string>& value) {
    if (!value)
        return "不明";
    auto c = cleaned(*value);
    if (c.empty() || isNone(c))
        return "不明";
    return c;
}

}  // namespace

// One bad element rejects the whole answer. The notes are built locally and dropped on failure, so
// a caller never sees half-filled lists.
std::optional<PartNotes> PartNotes::fromJson(const Json& json) {
    if (!json.is_object())
        return std::nullopt;
    PartNotes notes;
    if (!readList(json, "topics", notes.topics, readTopic) ||
        !readList(json, "decisions", notes.decisions, readItem) ||
        !readList(json, "todos", notes.todos, readTodo) ||
        !readList(json, "next", notes.next, readItem))
        return std::nullopt;
    return notes;
}

std::optional<PartNotes> PartNotes::fromJsonText(std::string_view text) {
    auto json = json::parse(text);
    if (!json)
        return std::nullopt;
    return fromJson(*json);
}

// The four arrays are written even when empty, and fromJson reads the result back to equal notes.
Json PartNotes::toJson() const {
    Json j = {{"topics", Json::array()},
              {"decisions", Json::array()},
              {"todos", Json::array()},
              {"next", Json::array()}};
    for (const auto& topic : topics) {
        Json t = {{"title", topic.title}, {"body", topic.body}};
        putOptional(t, "time", topic.time);
        j["topics"].push_back(std::move(t));
    }
    for (const auto& item : decisions)
        j["decisions"].push_back(itemJson(item));
    for (const auto& todo : todos) {
        Json t = {{"task", todo.task}};
        putOptional(t, "time", todo.time);
        putOptional(t, "owner", todo.owner);
        putOptional(t, "due", todo.due);
        j["todos"].push_back(std::move(t));
    }
    for (const auto& item : next)
        j["next"].push_back(itemJson(item));
    return j;
}

// Line feeds go first, because the result is placed inside a single Markdown line. The marks are
// taken off both ends, not just the front: "- 予算\n確認 -" becomes "予算 確認".
std::string cleaned(std::string_view s) {
    auto oneLine = text::trim(TextRules::lineFeedsToSpaces(s));
    return TextRules::trimCharacters(oneLine, U"-・• ");
}

// A time outside the window is dropped, not moved to its edge. For a part from 60 to 120 seconds
// the window is 55 to 125, so "[2:10]" (130 seconds) gives no time. Brackets are stripped first
// because transcript lines show their times as "[m:ss]" and the model may copy that form.
std::optional<double> clamp(const std::optional<std::string>& time, const Part& part) {
    if (!time)
        return std::nullopt;
    auto bare = TextRules::trimCharacters(*time, U"[]（）() 　");
    auto seconds = MinutesMarkup::seconds(bare);
    if (!seconds)
        return std::nullopt;
    if (*seconds < part.start - windowSlack || *seconds > part.end + windowSlack)
        return std::nullopt;
    return seconds;
}

bool sameText(std::string_view a, std::string_view b) {
    const auto keyA = comparisonKey(a);
    const auto keyB = comparisonKey(b);
    // Texts of nothing but punctuation or white space have empty keys and would otherwise all
    // count as equal; empty titles rely on this to stay apart.
    if (keyA.empty() || keyB.empty())
        return false;
    if (keyA == keyB)
        return true;
    // Short keys must match exactly, or a common word would swallow each text that mentions it:
    // "予算案" (3 characters) is not the same as "予算案の承認", but "予算案の承認" (6) is the same as
    // "予算案の承認を得た".
    if (std::min(length(keyA), length(keyB)) < 6)
        return false;
    return keyA.find(keyB) != std::string::npos || keyB.find(keyA) != std::string::npos;
}

// An empty text is not "none" here, so callers test for it separately. Lower-casing and trimming
// let "N/A." match "n/a".
bool isNone(std::string_view s) {
    static constexpr std::array<std::string_view, 8> words = {
        "なし", "無し", "不明", "未定", "特になし", "該当なし", "none", "n/a"};
    static constexpr std::array<std::string_view, 5> endings = {"不明です", "未定です",
                                                                "ありません", "は不明", "は未定"};
    const auto bare = TextRules::trimCharacters(text::lowercased(s), U"。．. ");
    if (std::find(words.begin(), words.end(), bare) != words.end())
        return true;
    // The endings count only in short answers. "担当は未定" says nothing, while "新製品の発売日については未定" (14
    // characters) is kept as information.
    if (length(bare) > 12)
        return false;
    return std::any_of(endings.begin(), endings.end(),
                       [&](std::string_view ending) { return bare.ends_with(ending); });
}

std::vector<TranscriptLine> transcriptLines(const std::vector<SegmentDraft>& segments,
                                            std::int64_t maxMerge) {
    struct Entry {
        double start, end;
        std::optional<std::string> speaker;
        std::string text;
        std::size_t length;
    };
    std::vector<Entry> entries;
    for (const auto& segment : segments) {
        auto t = text::trim(segment.text);
        if (t.empty())
            continue;
        const auto n = length(t);
        if (!entries.empty()) {
            auto& last = entries.back();
            // Two absent speakers compare equal, so unlabelled neighbours join too, and the pause
            // between segments plays no part. With a maxMerge of 240, lengths 200 and 40 join,
            // while 200 and 41 start a new line. A single segment above the limit is kept whole.
            if (last.speaker == segment.speaker &&
                static_cast<std::int64_t>(last.length + n) <= maxMerge) {
                last.text += t;
                last.length += n;
                last.end = segment.end;
                continue;
            }
        }
        entries.push_back({segment.start, segment.end, segment.speaker, std::move(t), n});
    }
    std::vector<TranscriptLine> lines;
    lines.reserve(entries.size());
    for (const auto& e : entries) {
        auto line = "[" + Formatters::clock(e.start) + "] ";
        if (e.speaker)
            line += *e.speaker + ": ";
        lines.push_back({e.start, e.end, line + e.text});
    }
    return lines;
}

// Packs lines greedily in order. A negative size acts as 0, which makes each line a part with
// empty text.
std::vector<Part> parts(const std::vector<SegmentDraft>& segments, std::int64_t size) {
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(size, 0));
    std::vector<Part> result;
    std::optional<Part> current;
    std::size_t currentLength = 0;
    for (auto& line : transcriptLines(segments, 240)) {
        auto lineText = std::move(line.line);
        auto n = length(lineText);
        // Once cut to the limit, the line cannot fit behind another, nor can another fit behind
        // it, so it ends up alone. It keeps its full time range although its text is shortened.
        if (n > limit) {
            lineText = text::graphemePrefix(lineText, limit);
            n = limit;
        }
        // The extra 1 is the line feed between lines. With a limit of 100, a part of 60 takes a
        // line of 39 but not one of 40.
        if (current && currentLength + 1 + n <= limit) {
            current->text += "\n" + lineText;
            current->end = line.end;
            currentLength += 1 + n;
            continue;
        }
        if (current)
            result.push_back(std::move(*current));
        current = Part{line.time, line.end, std::move(lineText)};
        currentLength = n;
    }
    if (current)
        result.push_back(std::move(*current));
    return result;
}

std::string overviewInput(const std::vector<PartWithNotes>& parts) {
    std::vector<std::string> lines;
    for (const auto& [part, notes] : parts) {
        for (const auto& topic : notes.topics)
            lines.push_back("- " + cleaned(topic.title) + ": " + cleaned(topic.body));
        for (const auto& decision : notes.decisions)
            lines.push_back("- 決定: " + cleaned(decision.text));
    }
    return TextRules::join(lines, "\n");
}

std::string markdown(const std::optional<std::string>& overview,
                     const std::vector<PartWithNotes>& parts) {
    std::vector<TopicEntry> topics;
    std::vector<ItemEntry> decisions, nextItems;
    std::vector<TodoEntry> todos;

    for (const auto& [part, notes] : parts) {
        for (const auto& topic : notes.topics) {
            auto title = cleaned(topic.title);
            auto body = cleaned(topic.body);
            if (title.empty() && body.empty())
                continue;
            // A topic heading needs a time, so an absent or rejected one falls back to the start
            // of the part. The other lists print such entries without a time.
            const double time = clamp(topic.time, part).value_or(part.start);
            // Only the topic just before is compared, which rejoins a subject split by a part
            // boundary. The same title returning later gets its own heading and time.
            if (!topics.empty() && sameText(topics.back().title, title)) {
                if (!body.empty())
                    topics.back().body += " " + body;
                continue;
            }
            topics.push_back(
                {time, title.empty() ? "（話題）" : std::move(title), std::move(body)});
        }
        for (const auto& decision : notes.decisions)
            add(decisions, clamp(decision.time, part), cleaned(decision.text));
        for (const auto& todo : notes.todos) {
            auto task = cleaned(todo.task);
            if (task.empty())
                continue;
            // Compares the full task with stored, clipped ones. The ellipsis is punctuation and
            // falls out of the key, so a clipped task is still found inside its full text. The
            // first mention keeps its owner and due date.
            const bool known = std::any_of(todos.begin(), todos.end(), [&](const TodoEntry& e) {
                return sameText(e.todo.task, task);
            });
            if (known)
                continue;
            Todo entry = todo;
            entry.task = clipped(task);
            todos.push_back({clamp(todo.time, part), std::move(entry)});
        }
        for (const auto& item : notes.next)
            add(nextItems, clamp(item.time, part), cleaned(item.text));
    }

    std::vector<std::string> out;
    if (overview) {
        auto text = cleaned(*overview);
        // An overview that is empty after cleaning loses its heading too, whereas the later
        // sections are printed even without entries.
        if (!text.empty()) {
            out.push_back("## 概要");
            out.push_back(std::move(text));
            out.push_back("");
        }
    }
    out.push_back("## 話題");
    for (const auto& topic : topics) {
        out.push_back("### " + Formatters::clock(topic.time) + "〜 " + topic.title);
        if (!topic.body.empty())
            out.push_back(topic.body);
    }
    if (topics.empty())
        out.push_back("- なし");

    // The blank line comes before the heading here, while the overview adds its own after the
    // text, so the document never starts with an empty line.
    auto items = [&out](const char* heading, const std::vector<ItemEntry>& list) {
        out.push_back("");
        out.push_back(heading);
        for (const auto& item : list)
            out.push_back(timed(item.text, item.time));
        if (list.empty())
            out.push_back("- なし");
    };
    items("## 決定事項", decisions);

    out.push_back("");
    out.push_back("## 宿題（担当・期限）");
    for (const auto& [time, todo] : todos)
        out.push_back(timed(todo.task + " — 担当: " + orUnknown(todo.owner) +
                                "・期限: " + orUnknown(todo.due),
                            time));
    if (todos.empty())
        out.push_back("- なし");

    items("## 次回", nextItems);
    return TextRules::join(out, "\n");
}

}  // namespace quillmere::MinutesComposer
