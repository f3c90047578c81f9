#include "QuillmereCore/System/LocalZone.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>

namespace quillmere::LocalZone {

namespace {

// About 31 million years either way: far beyond any real time, and small enough that the
// conversion to time_t is defined and the year fits the calendar's int.
constexpr double largestSeconds = 1e15;

}  // namespace

std::optional<Reading> reading(Date date) {
    const double whole = std::floor(date.secondsSince1970);
    if (!std::isfinite(whole) || std::fabs(whole) > largestSeconds)
        return std::nullopt;
    const auto t = static_cast<std::time_t>(whole);
    // localtime_r need not look at TZ again; tzset makes it.
    tzset();
    std::tm local{};
    if (!localtime_r(&t, &local))
        return std::nullopt;
    Reading r;
    r.year = static_cast<std::int64_t>(local.tm_year) + 1900;
    r.month = local.tm_mon + 1;
    r.day = local.tm_mday;
    r.hour = local.tm_hour;
    r.minute = local.tm_min;
    r.second = local.tm_sec;
    r.weekday = local.tm_wday;
    r.offsetSeconds = local.tm_gmtoff;
    return r;
}

std::optional<Date> date(std::int64_t year, int month, int day, int hour, int minute, int second) {
    if (year - 1900 < INT_MIN || year - 1900 > INT_MAX)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    tzset();
    // mktime answers -1 both for failure and for 1969-12-31 23:59:59 UTC; errno tells them apart.
    errno = 0;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0)
        return std::nullopt;
    return Date(static_cast<double>(t));
}

}  // namespace quillmere::LocalZone
