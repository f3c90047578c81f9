#pragma once

#include <ctime>

#include "QuillmereCore/System/Date.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {

/// Puts the process into a fixed time zone (an IANA name such as "Asia/Tokyo") for the lifetime
/// of the object, so that "local time" is known; the zone before it comes back afterwards. The
/// library reads the zone at every use, so nothing else needs telling.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* id) : zone_("TZ", id) {}

private:
    ScopedEnv zone_;
};

/// The point in time of a wall-clock reading in the process's current time zone.
inline Date localTime(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return Date(static_cast<double>(std::mktime(&tm)));
}

}  // namespace quillmere::testing
