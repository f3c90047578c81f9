#pragma once

#include <optional>
#include <vector>

#include "QuillmereCore/Chunks/ChunkSegmenter.hpp"

namespace quillmere::testing {

/// `ChunkSegmenter::plan` done the plain way: every span looks at every chunk, every stretch of
/// speech at every consumed range.
ChunkSegmenter::Plan referencePlan(const std::vector<Chunk>& chunks,
                                   std::vector<DateRange> consumed, std::optional<Date> latestEnd,
                                   Date now);

}  // namespace quillmere::testing
