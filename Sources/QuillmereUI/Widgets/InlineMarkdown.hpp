#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// One stretch of text with the same look, read from inline Markdown.
struct InlineRun {
    std::string text;
    bool strong = false;
    bool emphasis = false;
    bool code = false;
    /// The target of the link this stretch belongs to.
    std::optional<std::string> link = std::nullopt;
    bool operator==(const InlineRun&) const = default;
};

/// Reads one line of inline Markdown: emphasis ("*", "_"), strong emphasis ("**", "__"), code
/// spans, links "[text](target)" and backslash escapes. Nothing else has a meaning: block syntax
/// (headings, lists, quotes) and raw HTML are plain text, and white space stays as written. A
/// delimiter without its partner is plain text. Rejects (absent) text that is not valid UTF-8.
std::optional<std::vector<InlineRun>> readInlineMarkdown(std::string_view line);

}  // namespace quillmere
