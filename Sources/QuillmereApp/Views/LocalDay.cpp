/*
 * Maps a point in time to its local calendar day and back through LocalZone, with a fallback where
 * the zone has no answer.
 */
#include "QuillmereApp/Views/LocalDay.hpp"

#include <cmath>

#include "QuillmereCore/System/LocalZone.hpp"

namespace quillmere {

QDate localDay(Date date) {
    const auto reading = LocalZone::reading(date);
    if (!reading)
        return {};
    return QDate(static_cast<int>(reading->year), reading->month, reading->day);
}

Date onDay(const QDate& day, Date timeOf) {
    const auto reading = LocalZone::reading(timeOf);
    if (!reading || !day.isValid())
        return timeOf;
    // Added back below; floor keeps it non-negative before 1970 too: -0.25 gives 0.75.
    const double fraction = timeOf.secondsSince1970 - std::floor(timeOf.secondsSince1970);
    const auto date = LocalZone::date(day.year(), day.month(), day.day(), reading->hour,
                                      reading->minute, reading->second);
    return date ? date->adding(fraction) : timeOf;
}

}  // namespace quillmere
