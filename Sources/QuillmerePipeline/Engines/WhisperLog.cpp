/*
 * Keeps the newest error line of whisper.cpp's log in one string behind a mutex, until a caller
 * takes it to word an exception.
 */
#include "QuillmerePipeline/Engines/WhisperLog.hpp"

#include <mutex>
#include <utility>

#include <whisper.h>

namespace quillmere::WhisperLog {

namespace {

std::mutex logMutex;
std::string lastError;

void onLog(ggml_log_level level, const char* text, void*) {
    if (level != GGML_LOG_LEVEL_ERROR || !text)
        return;
    std::lock_guard lock(logMutex);
    // A newer error replaces one not yet taken; trailing newlines and spaces are cut so the text
    // fits into a message.
    lastError = text;
    while (!lastError.empty() && (lastError.back() == '\n' || lastError.back() == ' '))
        lastError.pop_back();
}

}  // namespace

void silence() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(&onLog, nullptr); });
}

std::string takeError() {
    std::lock_guard lock(logMutex);
    return std::exchange(lastError, {});
}

}  // namespace quillmere::WhisperLog
