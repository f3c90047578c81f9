/*
 * Sets FFmpeg's log level, which is global to the process and its threads.
 */
#include "QuillmereCapture/Audio/FFmpegLog.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace quillmere::FFmpegLog {

void silence() { av_log_set_level(AV_LOG_QUIET); }

}  // namespace quillmere::FFmpegLog
