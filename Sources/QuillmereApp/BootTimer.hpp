#pragma once

#include <functional>

namespace quillmere {

/// Runs `work` on the calling (Qt main) thread once `seconds` have passed on the boot clock,
/// which keeps counting while the computer sleeps: a wait that spans a suspend ends on time
/// after resuming instead of starting over. When the kernel refuses the timer, a plain Qt timer
/// takes its place.
void afterOnBootClock(double seconds, std::function<void()> work);

}  // namespace quillmere
