#pragma once

#include <QDate>

#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// The calendar day on which `date` falls in the current time zone; an invalid day when the
/// calendar cannot name it.
QDate localDay(Date date);

/// The point in time on `day` at the wall-clock time of `timeOf`, so that a picker that shows
/// only days keeps the time of day it started with. `timeOf` itself when no such time exists.
Date onDay(const QDate& day, Date timeOf);

}  // namespace quillmere
