#pragma once

#include <ctime>

#include "QuillmereCore/Date.hpp"

namespace quillmere::testing {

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
