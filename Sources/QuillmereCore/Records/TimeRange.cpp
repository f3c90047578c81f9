/*
 * Writes lists of time ranges as compact JSON text and reads them back. Writing rounds each bound
 * before formatting it; reading first checks the shape of the whole text, then keeps the usable
 * pairs, so one wrongly typed element empties the result while a pair of the wrong length is
 * merely dropped.
 */
#include "QuillmereCore/Records/TimeRange.hpp"

#include <cmath>

#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereCore/Text/Numbers.hpp"

namespace quillmere::timeRanges {

namespace {

// The shortest text that reads back as the same value, whole numbers without a fraction ("2",
// not "2.0"), as JSON writers commonly print doubles.
std::string jsonNumber(double value) {
    std::string text = numbers::formatShortest(value);
    // Strips only a trailing ".0": "2.0" becomes "2", while "2.05" stays.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) {
        text.resize(text.size() - 2);
    }
    return text;
}

}  // namespace

double roundedToHundredths(double seconds) { return std::round(seconds * 100) / 100; }

std::string json(const std::vector<TimeRange>& ranges) {
    std::string text = "[";
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const double lower = roundedToHundredths(ranges[i].lower);
        const double upper = roundedToHundredths(ranges[i].upper);
        // Checked after rounding because the multiplication by 100 can overflow: a finite 1e307
        // becomes infinite here.
        if (!std::isfinite(lower) || !std::isfinite(upper)) {
            return "[]";
        }
        if (i > 0) {
            text += ',';
        }
        text += '[';
        text += jsonNumber(lower);
        text += ',';
        text += jsonNumber(upper);
        text += ']';
    }
    text += ']';
    return text;
}

std::vector<TimeRange> parse(std::optional<std::string_view> text) {
    if (!text) {
        return {};
    }
    // Before `::` the lookup ignores functions, so this `json` is not the function defined above.
    const auto value = json::parse(*text);
    if (!value || !value->is_array()) {
        return {};
    }
    // [[0,2],["a",3]] stops here with an empty list, but [[0,2],[3]] passes and yields one range.
    for (const auto& inner : *value) {
        if (!inner.is_array()) {
            return {};
        }
        for (const auto& number : inner) {
            if (!number.is_number()) {
                return {};
            }
        }
    }
    std::vector<TimeRange> ranges;
    for (const auto& inner : *value) {
        if (inner.size() != 2) {
            continue;
        }
        const double a = inner[0].get<double>();
        const double b = inner[1].get<double>();
        // Equal bounds are kept: [2,2] becomes a range of length 0, while [5,3] is skipped.
        if (a > b) {
            continue;
        }
        ranges.push_back({a, b});
    }
    return ranges;
}

}  // namespace quillmere::timeRanges
