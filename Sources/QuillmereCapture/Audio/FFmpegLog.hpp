#pragma once

namespace quillmere {

/// FFmpeg's own log. Left alone it writes English lines about the files it reads (a guessed
/// format, a header it skipped) to standard error, where a user of the command line takes them
/// for the program's words; what matters of a failure reaches the user as an `FFmpegError`.
namespace FFmpegLog {

/// Drops every line FFmpeg would log, for the rest of the process.
void silence();

}  // namespace FFmpegLog
}  // namespace quillmere
