/*
 * Converts between seconds since 1970 and ISO 8601 text, doing the calendar arithmetic itself. Two
 * helpers turn dates into day numbers and back; writing uses one, and reading uses both to reject
 * impossible dates. Output is in UTC with whole seconds, so a fraction is lost on a round trip.
 */
#include "QuillmereCore/System/Date.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace quillmere {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), and back.
constexpr long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, so that a leap day comes last; January and February belong to
    // the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first: year -1 falls in era
    // -1, not 0.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Check with 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
    // 719468 is 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct Civil {
    long long year;
    unsigned month, day;
};

constexpr Civil civilFromDays(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// `out` is written only on success.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size())
        return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

Date Date::now() {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return Date(static_cast<double>(us) / 1e6);
}

std::string Date::iso8601() const {
    // Only four-digit years read back; times beyond them are written as the nearest end, and a
    // time that is not a number as the distant past (what a missing time reads as).
    constexpr double first = -62167219200.0;  // 0000-01-01T00:00:00Z
    constexpr double last = 253402300799.0;   // 9999-12-31T23:59:59Z
    // Rounds down, also before 1970: -0.5 becomes 23:59:59 of the previous day.
    double seconds = std::floor(secondsSince1970);
    if (std::isnan(seconds))
        seconds = distantPast().secondsSince1970;
    seconds = std::clamp(seconds, first, last);
    const auto whole = static_cast<long long>(seconds);
    long long days = whole / 86400;
    long long rest = whole % 86400;
    // The remainder takes the sign of the dividend: -1 gives day 0, rest -1, corrected to day -1,
    // rest 86399.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    const Civil c = civilFromDays(days);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", c.year, c.month, c.day,
                  rest / 3600, rest / 60 % 60, rest % 60);
    return buf;
}

std::optional<Date> Date::fromISO8601(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The length test must come before the direct indexing, which it keeps in range.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
        !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, se))
        return std::nullopt;
    // Second 60 is accepted and counts as the start of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
        return std::nullopt;
    std::size_t i = 19;
    double fraction = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        double scale = 0.1;
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            fraction += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start)
            return std::nullopt;
    }
    long long offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
            !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // Subtracted below: 12:00+02:00 is 10:00 UTC.
        offset = (oh * 3600LL + om * 60LL) * (s[i] == '+' ? 1 : -1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size())
        return std::nullopt;
    // Day 30 of February 2026 comes back as 2 March, so the days differ.
    const Civil back =
        civilFromDays(daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)));
    if (back.day != static_cast<unsigned>(d))
        return std::nullopt;  // 2026-02-30 and the like
    const long long seconds =
        daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400LL +
        h * 3600LL + mi * 60LL + se - offset;
    return Date(static_cast<double>(seconds) + fraction);
}

}  // namespace quillmere
