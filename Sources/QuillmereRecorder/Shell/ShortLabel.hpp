#pragma once

#include <string>

#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// A date as the recorder's menu and pages show it: the time alone (the locale's short time
/// form) when `date` lies in the same local day as `now`, else the shared date-time text
/// ("2026/12/14(月) 09:05").
std::string shortLabel(Date date, Date now = Date::now());

}  // namespace quillmere
