/*
 * Builds the exception's text from the failed step, the library's description and the code, as in
 * "avformat_open_input: No such file or directory (-2)".
 */
#include "QuillmereCapture/FFmpegError.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace quillmere {

namespace {
std::string message(const std::string& what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return what + ": " + text + " (" + std::to_string(code) + ")";
}
}  // namespace

FFmpegError::FFmpegError(const std::string& what, int code)
    : std::runtime_error(message(what, code)), code_(code) {}

}  // namespace quillmere
