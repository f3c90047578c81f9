/*
 * Renders a conversation as Markdown by collecting the lines in document order and joining them at
 * the end. An empty string in the list becomes a blank line.
 */
#include "QuillmereCore/Export/MarkdownExport.hpp"

#include <cstdio>

#include "QuillmereCore/System/LocalZone.hpp"
#include "QuillmereCore/Text/Formatters.hpp"

namespace quillmere::MarkdownExport {
namespace {

/// "HH:mm" in the current time zone.
std::string clockTime(Date date) {
    const auto local = LocalZone::reading(date);
    // A time that cannot be converted gives a placeholder, so the export still completes.
    if (!local)
        return "--:--";
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d", local->hour, local->minute);
    return buffer;
}

}  // namespace

std::string document(const Conversation& c, const std::vector<Segment>& segments,
                     bool includeSummary) {
    std::vector<std::string> lines;
    lines.push_back("# " + c.displayTitle());
    lines.push_back("");
    double length = c.endedAt.since(c.startedAt);
    // The end is shown as a clock time without its date. An end before the start counts as a
    // length of zero.
    lines.push_back("- 日時: " + Formatters::dateTime(c.startedAt) + "〜" + clockTime(c.endedAt) +
                    "（" + Formatters::duration(length > 0 ? length : 0) + "）");
    lines.push_back("- 録音元: " + c.source);
    // The engine of the first segment stands for the whole transcript; without segments the line
    // is left out.
    if (!segments.empty())
        lines.push_back("- 文字起こし: " + segments.front().engine);
    lines.push_back("- 会話 ID: " + std::to_string(c.id));
    if (includeSummary) {
        auto section = [&](const char* heading, const std::optional<std::string>& body) {
            // An absent or empty text drops its heading too, so no empty section appears.
            if (!body || body->empty())
                return;
            lines.insert(lines.end(), {"", heading, "", *body});
        };
        section("## 要約", c.summary);
        section("## 議事録", c.minutes);
    }
    lines.insert(lines.end(), {"", "## 文字起こし", ""});
    for (const auto& s : segments) {
        std::string line = "[" + Formatters::clock(s.start) + "] ";
        if (s.speaker)
            line += *s.speaker + ": ";
        lines.push_back(line + s.text);
    }
    std::string out;
    // Every line gets its own line feed, the last one included; line breaks inside a summary or
    // the minutes pass through unchanged.
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

}  // namespace quillmere::MarkdownExport
