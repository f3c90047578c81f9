#pragma once

#include <string>

#include "QuillmereCore/System/Date.hpp"

/// Shared texts for dates, times and durations, used by every user interface and the export.
/// The two date formatters are made on first use and shared by all threads; both follow the
/// current time zone of the process (`LocalZone`) at every call.
namespace quillmere::Formatters {

/// "yyyy/MM/dd(EEE) HH:mm" under the locale "ja_JP" in the current time zone:
/// "2026/12/14(月) 09:05".
std::string dateTime(Date date);

/// The internet date-time form in the current time zone, without fraction:
/// "2026-12-14T09:05:00+09:00", or "…Z" for a zero offset.
std::string iso(Date date);

/// Seconds rounded to the nearest whole one (halves away from zero, negatives as 0): "59秒",
/// "2分" (leftover seconds dropped), "1時間0分" (minutes always written from an hour on).
std::string duration(double seconds);

/// Whole seconds (rounded down, negatives as 0) as "m:ss" below an hour, else "h:mm:ss".
std::string clock(double seconds);

}  // namespace quillmere::Formatters
