#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "QuillmereCore/Records/Chunk.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// Plans, from the speech found in the open chunks of one source, which stretches of time form
/// conversations, which of them are finished, and which chunks are no longer needed. Pure: it
/// reads and writes nothing, so it may run on any thread.
struct ChunkSegmenter {
    ChunkSegmenter() = delete;

    /// Speech this far apart belongs to different conversations; a conversation closes once the
    /// known audio runs this far past it; chunks are released only this far before the horizon.
    static constexpr double silenceGap = 120;
    /// A gap in the chunk numbers is waited for while the chunk after it began less than this ago.
    static constexpr double idleClose = 900;
    /// A conversation longer than this is split, at most this far after its start.
    static constexpr double maxLength = 3600;
    /// The split point lies more than `maxLength` - `splitWindow` after the start.
    static constexpr double splitWindow = 900;
    /// Added around every span, and kept before the start of a conversation still open.
    static constexpr double padding = 2;

    struct Span {
        Date start;
        Date end;
        std::vector<std::int64_t> chunkIDs;
        bool operator==(const Span&) const = default;
    };

    struct Plan {
        std::vector<Span> spans;            // finished conversations, in time order
        std::vector<std::int64_t> release;  // chunks no longer needed
        bool operator==(const Plan&) const = default;
    };

    using Piece = std::pair<Date, Date>;

    /// `chunks`: the open chunks of one source, any order. `consumed`: time that already became
    /// conversations. `latestEnd`: the latest end of any chunk of the source, in any stage.
    static Plan plan(const std::vector<Chunk>& chunks, std::vector<DateRange> consumed,
                     std::optional<Date> latestEnd, Date now);

    /// The interval from `start` to `end` with every range taken out; pieces of 0.05 s or less
    /// are dropped.
    static std::vector<Piece> subtract(Date start, Date end, const std::vector<DateRange>& ranges);

    /// Where to cut pieces sorted by start that began at `start`: before the speech that follows
    /// the longest silence among the speech resuming 45 to 60 minutes in, else before the first
    /// piece more than an hour in.
    static std::optional<std::size_t> splitIndex(const std::vector<Piece>& pieces, Date start);
};

}  // namespace quillmere
