#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// Pure helpers for the small line-based markup of minutes: headings, topics, bullets and
/// paragraphs, with clock times in parentheses that become links into the recording.
namespace MinutesMarkup {

/// One typed line of minutes text.
struct Line {
    enum class Kind { heading, topic, bullet, paragraph };
    Kind kind = Kind::paragraph;
    std::string text;

    static Line heading(std::string t) { return {Kind::heading, std::move(t)}; }
    static Line topic(std::string t) { return {Kind::topic, std::move(t)}; }
    static Line bullet(std::string t) { return {Kind::bullet, std::move(t)}; }
    static Line paragraph(std::string t) { return {Kind::paragraph, std::move(t)}; }

    bool operator==(const Line&) const = default;
};

/// Where a time link points.
struct Jump {
    std::int64_t conversationID = 0;
    double time = 0;
    bool operator==(const Jump&) const = default;
};

/// The minutes split into typed lines; blank lines give none.
std::vector<Line> lines(std::string_view minutes);

/// One line's text with its clock times, "(12:34)" or a leading "12:34〜", made into Markdown
/// links of the application's URL scheme.
std::string linkTimes(std::string_view line, std::int64_t conversationID);

/// "quillmere://open/<id>?t=<whole seconds>".
std::string link(std::int64_t conversationID, double time);

/// The conversation and time of a time link; absent for anything else, including a time that is
/// negative or not finite (links can arrive from outside the application).
std::optional<Jump> jump(std::string_view url);

/// "12:34" or "1:02:03" as seconds; absent when a piece is not a number, a later piece is 60 or
/// more, or there are not two or three pieces.
std::optional<double> seconds(std::string_view clock);

}  // namespace MinutesMarkup
}  // namespace quillmere
