#pragma once

#include <string>
#include <vector>

#include "QuillmereCore/Records/Conversation.hpp"
#include "QuillmereCore/Records/Segment.hpp"

namespace quillmere::MarkdownExport {

/// One conversation as a Markdown document: title, facts, optionally summary and minutes, and
/// the given transcript lines with their clock times. Ends with a line feed.
std::string document(const Conversation& conversation, const std::vector<Segment>& segments,
                     bool includeSummary);

}  // namespace quillmere::MarkdownExport
