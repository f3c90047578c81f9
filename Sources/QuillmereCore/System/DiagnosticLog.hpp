#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

/// The program's log of what a user never reads but a problem report needs: the technical line
/// behind an error said in our words, a step that was skipped. Lines go to standard error (the
/// desktop session or the journal keeps them), one write each, so that lines of other threads
/// never interleave.
namespace DiagnosticLog {

/// Writes one line (without its line break).
void write(std::string_view line);

/// Where lines go instead of standard error; an empty sink restores it. Gives the one it
/// replaces, so that a test can put it back.
using Sink = std::function<void(const std::string& line)>;
Sink exchangeSink(Sink sink);

}  // namespace DiagnosticLog
}  // namespace quillmere
