#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/Date.hpp"

namespace quillmere {

// PROVISIONAL until the shared time-range helper lands.
struct TimeRange {
    double lower = 0, upper = 0;
    bool operator==(const TimeRange &) const = default;
};

/// A closed range of points in time, lower bound not above upper bound.
struct DateRange {
    Date lower, upper;
    bool operator==(const DateRange &) const = default;
};

/// One row of the `chunks` table: a piece of recorded audio of at most two minutes on its way
/// from detection to a conversation.
struct Chunk {
    enum class Stage { detect, ready, used, silent };

    std::int64_t id = 0;
    std::optional<std::string> deviceID; // absent for chunks recorded on this computer
    std::string source;
    Date startedAt;
    std::int64_t seq = 0;
    double duration = 0;
    std::optional<double> peak;
    std::optional<std::string> audioPath; // relative to the audio folder; absent once deleted
    Stage stage = Stage::detect;
    std::vector<TimeRange> speech; // seconds from `startedAt`
    std::optional<std::string> error;
    std::int64_t attempts = 0;

    Date endedAt() const { return startedAt.adding(duration); }

    bool operator==(const Chunk &) const = default;
};

std::string_view toRaw(Chunk::Stage stage);

} // namespace quillmere
