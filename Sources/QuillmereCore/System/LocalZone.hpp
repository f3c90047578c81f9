#pragma once

#include <cstdint>
#include <optional>

#include "QuillmereCore/System/Date.hpp"

/// The one source of local time for the whole library: the process's current time zone, which is
/// `TZ` when it is set and the system's zone otherwise, read again at every call, so a change of
/// `TZ` is seen at once by every formatter, day folder and file-name date.
namespace quillmere::LocalZone {

/// A wall-clock reading in the current time zone.
struct Reading {
    std::int64_t year = 0;
    int month = 0;    // 1…12
    int day = 0;      // 1…31
    int hour = 0;     // 0…23
    int minute = 0;   // 0…59
    int second = 0;   // 0…60
    int weekday = 0;  // 0 Sunday … 6 Saturday
    /// Seconds east of UTC at that moment (daylight saving time included).
    std::int64_t offsetSeconds = 0;
    bool operator==(const Reading&) const = default;
};

/// The reading of `date` (rounded down to the whole second); absent when the time is not finite
/// or lies so far out that the calendar cannot name its year.
std::optional<Reading> reading(Date date);

/// The point in time that shows the given wall-clock reading. Out-of-range parts roll over as
/// on a calendar (the 31st of February is the 3rd of March in a common year); a reading that a
/// clock change skips or repeats takes the zone's own choice. Absent when no time can be found.
std::optional<Date> date(std::int64_t year, int month, int day, int hour, int minute, int second);

}  // namespace quillmere::LocalZone
