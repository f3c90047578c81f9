/*
 * Judges the start, length and peak of a recorded chunk and words the refusal. `problem` runs the
 * three checks in a fixed order and stops at the first failure.
 */
#include "QuillmereCore/Records/ChunkFacts.hpp"

#include <cmath>

#include "QuillmereCore/Text/Numbers.hpp"

namespace quillmere::ChunkFacts {

bool plausibleStart(Date startedAt) {
    // 2000-01-01 to 2200-01-01 UTC.
    const double at = startedAt.secondsSince1970;
    // The end is exclusive: 7,258,118,399 passes and 7,258,118,400 does not.
    return std::isfinite(at) && at >= 946'684'800 && at < 7'258'118'400;
}

bool plausibleDuration(double duration) {
    // 86,400 is 24 × 3,600 seconds, itself refused.
    return std::isfinite(duration) && duration > 0 && duration < 86'400;
}

bool plausiblePeak(double peak) { return std::isfinite(peak) && peak >= 0 && peak <= 1; }

std::optional<std::string> problem(Date startedAt, double duration, std::optional<double> peak) {
    if (!plausibleStart(startedAt))
        return "録った塊の始まり（" + numbers::formatShortest(startedAt.secondsSince1970) +
               "）はありえません";
    if (!plausibleDuration(duration))
        return "録った塊の長さ（" + numbers::formatShortest(duration) + " 秒）はありえません";
    if (peak && !plausiblePeak(*peak))
        return "録った塊の音の大きさ（" + numbers::formatShortest(*peak) + "）はありえません";
    return std::nullopt;
}

}  // namespace quillmere::ChunkFacts
