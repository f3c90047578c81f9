#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// Whether the facts of a chunk recorded on this computer can be true. A chunk is recorded now,
/// so it starts in this century and in no far future; it lasts more than nothing and less than a
/// day; its peak is a level from silence (0) to full scale (1). Whoever takes such facts from a
/// file (a kept chunk's name or record) judges them here, and whoever stores them refuses what
/// fails.
namespace ChunkFacts {

bool plausibleStart(Date startedAt);
bool plausibleDuration(double duration);
bool plausiblePeak(double peak);

/// Why the facts cannot be true (the user text, naming the first fact out of range); none when
/// each is plausible. An absent peak is plausible.
std::optional<std::string> problem(Date startedAt, double duration, std::optional<double> peak);

/// The code of the `QuillmereError` that refuses such facts, with the text of `problem`.
constexpr std::int64_t implausibleCode = 61;

}  // namespace ChunkFacts
}  // namespace quillmere
