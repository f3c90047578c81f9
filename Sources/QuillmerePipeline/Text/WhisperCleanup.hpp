#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/Records/Segment.hpp"

/// Tidies the lines of the Whisper engine before they are stored: drops stock phrases of video
/// narration and lines made mostly of symbols, collapses loops (a unit repeated four or more
/// times), and joins short neighbouring segments into readable lines. Pure functions; none fails.
namespace quillmere::WhisperCleanup {

/// The cleaned line, or absent when the line is to be dropped.
std::optional<std::string> clean(std::string_view text);

/// Whether the whole line is one of the stock phrases (case, white space and the marks
/// "。、.,!！?？「」" ignored). A line that merely contains one is not.
bool isStockPhrase(std::string_view text);

/// Whether a line of 3 or more characters has less than 0.3 of letters, marks, numbers, kana and
/// CJK ideographs among its code points.
bool isJunk(std::string_view text);

/// A unit of 1 to 12 code points repeated four or more times in a row becomes one occurrence (at
/// most 5 passes); runs of spaces become one space; spaces and tabs are trimmed from both ends.
std::string squashLoops(std::string_view text);

/// Joins a segment to the line before it while the gap stays within `maxGap` seconds, the line
/// spans at most `maxSeconds`, holds at most `maxChars` characters and no sentence has ended.
std::vector<SegmentDraft> merge(const std::vector<SegmentDraft>& segments, double maxGap,
                                double maxSeconds, std::int64_t maxChars);

}  // namespace quillmere::WhisperCleanup
