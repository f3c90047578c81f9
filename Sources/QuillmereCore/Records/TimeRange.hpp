#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// A closed range of seconds, `lower` not above `upper`.
struct TimeRange {
    double lower = 0;
    double upper = 0;

    double length() const { return upper - lower; }
    bool operator==(const TimeRange&) const = default;
};

namespace timeRanges {

/// A bound brought to hundredths: times 100, rounded with halves away from zero, over 100.
double roundedToHundredths(double seconds);

/// The stored text of a list of ranges: compact JSON, one [lower,upper] pair per range in list
/// order, each bound rounded to hundredths and written in its shortest form ("[[1.23,5.68]]",
/// "[[0,2]]"). "[]" for an empty list, and for the whole list when a bound is not finite.
std::string json(const std::vector<TimeRange>& ranges);

/// The ranges of a stored text. All or nothing: absent text, or text that is not as a whole a
/// JSON array of arrays of numbers, gives the empty list. Otherwise every inner array of exactly
/// two numbers whose first is not above its second becomes one range, in order; other inner
/// arrays are skipped.
std::vector<TimeRange> parse(std::optional<std::string_view> text);

}  // namespace timeRanges
}  // namespace quillmere
