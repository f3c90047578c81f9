#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::numbers {

/// A decimal integer: an optional "+" or "-", then one or more ASCII digits, nothing else.
/// Absent on anything else or on overflow.
std::optional<std::int64_t> parseInt64(std::string_view text);

/// A floating-point number in the C locale; the whole text must be the number (no blanks).
/// Accepts what strtod accepts ("1.5", "-2e3", "inf", "nan", "0x1p3"); absent otherwise.
std::optional<double> parseDouble(std::string_view text);

/// The shortest decimal text that reads back as the same value. Whole numbers keep ".0"
/// ("2.0"); magnitudes from 1e-4 up to 2^53 are written positionally, others in exponent form
/// ("1e-05", "1e+16"); non-finite values are "inf", "-inf" and "nan".
std::string formatShortest(double value);

/// The shortest text for a single-precision value, by the same rules.
std::string formatShortest(float value);

}  // namespace quillmere::numbers
