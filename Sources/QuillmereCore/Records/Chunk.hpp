#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/Records/TimeRange.hpp"
#include "QuillmereCore/SQL/RawValue.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

class Row;

/// A closed range of points in time, lower bound not above upper bound.
struct DateRange {
    Date lower, upper;
    bool operator==(const DateRange&) const = default;
};

/// One row of the `chunks` table: a piece of recorded audio of at most two minutes on its way
/// from detection to a conversation.
struct Chunk {
    enum class Stage { detect, ready, used, silent };

    /// Failures (of detection and assembly together) after which a chunk is given up: it leaves
    /// the open chunks as `used` with its audio kept and its error shown, until the user tries it
    /// again. The tries are spread over about half an hour, so that a passing fault (too many
    /// open files, too little memory) does not cost the chunk.
    static constexpr std::int64_t attemptLimit = 6;

    std::int64_t id = 0;
    std::optional<std::string> deviceID;  // absent for chunks recorded on this computer
    std::string source;
    Date startedAt;
    std::int64_t seq = 0;
    double duration = 0;
    std::optional<double> peak;
    std::optional<std::string> audioPath;  // relative to the audio folder; absent once deleted
    Stage stage = Stage::detect;
    std::vector<TimeRange> speech;  // seconds from `startedAt`
    std::optional<std::string> error;
    std::int64_t attempts = 0;

    Chunk() = default;
    Chunk(std::int64_t id, std::string source, Date startedAt, std::int64_t seq, double duration,
          Stage stage, std::vector<TimeRange> speech,
          std::optional<std::string> audioPath = std::nullopt);
    /// Reads a row selected whole from `chunks`; never fails: a missing or unreadable value takes
    /// its default (the distant past for the start, `detect` for the stage).
    explicit Chunk(const Row& row);

    Date endedAt() const { return startedAt.adding(duration); }

    /// The stored text of speech intervals: compact JSON [start, end] pairs in hundredths.
    static std::string encode(const std::vector<TimeRange>& speech);
    /// The intervals of a stored text; anything unreadable gives none, odd pairs are skipped.
    static std::vector<TimeRange> decode(const std::optional<std::string>& text);

    bool operator==(const Chunk&) const = default;
};

/// "detect", "ready", "used", "silent".
std::string_view toRaw(Chunk::Stage stage);
template <> std::optional<Chunk::Stage> fromRaw<Chunk::Stage>(std::string_view raw);
template <> std::span<const Chunk::Stage> allCases<Chunk::Stage>();

}  // namespace quillmere
