#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

/// A point in time: seconds since 1970-01-01 00:00:00 UTC, with fraction. Stored as REAL in the
/// library and written to JSON as ISO 8601 in UTC with whole seconds.
struct Date {
    double secondsSince1970 = 0;

    constexpr Date() = default;
    constexpr explicit Date(double seconds) : secondsSince1970(seconds) {}

    static Date now();
    /// 0001-01-01 00:00:00 UTC: what a missing required time reads as.
    static constexpr Date distantPast() { return Date(-62135596800.0); }
    /// 4001-01-01 00:00:00 UTC.
    static constexpr Date distantFuture() { return Date(64092211200.0); }

    constexpr Date adding(double seconds) const { return Date(secondsSince1970 + seconds); }
    constexpr double since(Date other) const { return secondsSince1970 - other.secondsSince1970; }

    /// "2026-12-15T03:31:05Z": the internet date-time form in UTC, the fraction dropped
    /// (rounded down to the whole second). Times before year 0 or after year 9999 give the
    /// first or last second of that range, a NaN the distant past.
    std::string iso8601() const;
    /// Reads "yyyy-MM-ddTHH:mm:ss" followed by "Z" or "±HH:MM" (an optional fraction of a second
    /// is accepted and kept). Absent on anything else.
    static std::optional<Date> fromISO8601(std::string_view text);

    auto operator<=>(const Date&) const = default;
    bool operator==(const Date&) const = default;
};

}  // namespace quillmere
