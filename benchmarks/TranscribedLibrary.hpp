#pragma once

// The libraries of the store's write benchmarks: conversations with a 300-line transcript each.

#include <string>
#include <vector>

#include "QuillmereCore/Records/Segment.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere::benchmarks {

inline constexpr int linesPerTranscript = 300;

/// The text cleaner that leaves a line as it is.
std::string unchanged(const std::string& text);

/// A 300-line transcript; `variant` changes every line's text.
std::vector<SegmentDraft> transcript(int variant);

/// The large library's conversation count: QUILLMERE_BENCH_CONVERSATIONS, or 2,000 (600,000
/// lines, built in well under a minute).
int largeLibrary();

/// Adds `conversations` conversations to the library, each with a titled, summarised 300-line
/// transcript written as the pipeline writes them.
void addTranscribedConversations(testing::TestLibrary& library, int conversations);

}  // namespace quillmere::benchmarks
