#pragma once

// The libraries of the search and list benchmarks: conversations four hours apart with titles,
// summaries, minutes and Japanese lines.

#include <memory>

#include "Support/TestLibrary.hpp"

namespace quillmere::benchmarks {

/// Lines per conversation of the 10,000- and 100,000-conversation libraries:
/// QUILLMERE_BENCH_LARGE_LINES, or 60 (600,000 lines at 10,000 conversations, built in a few
/// minutes; 300 makes 3 million lines).
int largeLibraryLines();

/// A library of conversations four hours apart (so they span the search windows), each with a
/// title, a summary of a few sentences, minutes with headings and points, and `lines` Japanese
/// lines of one engine saved as the pipeline saves a transcript. About 1 line in 100 holds
/// "見積書", 1 in 50 holds "予算", and 1 in 20,000 holds "稟議"; titles, summaries and minutes
/// hold the first two now and then. The vocabulary forms none of them by accident.
std::unique_ptr<testing::TestLibrary> makeLibrary(int conversations, int lines = 300);

/// The library of `conversations` conversations of `largeLibraryLines()` lines each, built once
/// and shared by every benchmark that asks for that size.
testing::TestLibrary& largeSearchLibrary(int conversations);

}  // namespace quillmere::benchmarks
