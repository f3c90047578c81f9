#pragma once

#include <string>

namespace quillmere {

/// whisper.cpp reports through one process-wide log function, shared by every engine that runs
/// the library. Nothing of it is printed: the last error line is kept to explain a failure.
namespace WhisperLog {

/// Routes the library's log here; idempotent, safe from any thread.
void silence();
/// The last error line the library logged since the previous call, and forgets it.
std::string takeError();

}  // namespace WhisperLog
}  // namespace quillmere
