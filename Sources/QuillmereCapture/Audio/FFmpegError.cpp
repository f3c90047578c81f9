#include "QuillmereCapture/Audio/FFmpegError.hpp"

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

namespace quillmere {

namespace {
std::string libraryText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string technical(const std::string& what, int code) {
    return what + ": " + libraryText(code) + " (" + std::to_string(code) + ")";
}

/// The library's own error numbers (its tags, not errno values).
class LibraryCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "ffmpeg"; }
    std::string message(int code) const override { return libraryText(code); }
};

const std::error_category& libraryCategory() {
    static const LibraryCategory category;
    return category;
}

std::error_code errorCode(int code) {
    // A full or read-only disk is said by the system's number, so that the callers that pause
    // for a disk condition see it. Other numbers, a refused read among them, stay the library's:
    // they describe the file at hand, not the library's folder.
    for (const int value : {ENOSPC, EDQUOT, EROFS})
        if (code == AVERROR(value))
            return {value, std::generic_category()};
    return {code, libraryCategory()};
}
}  // namespace

std::string FFmpegError::describe(int code) {
    switch (code) {
    case AVERROR(ENOENT):
        return "ファイルが見つかりません";
    case AVERROR(EACCES):
    case AVERROR(EPERM):
        return "ファイルを読む権限がありません";
    case AVERROR(EISDIR):
        return "ファイルではなくフォルダです";
    case AVERROR(ENOSPC):
        return "ディスクがいっぱいです";
    case AVERROR(ENOMEM):
        return "メモリが足りません";
    case AVERROR(EIO):
        return "ファイルを読み書きできません（ディスクの不具合かもしれません）";
    case AVERROR(EROFS):
        return "書き込めない場所です（読み取り専用です）";
    case AVERROR_INVALIDDATA:
        return "壊れているか、音声のファイルではありません";
    case AVERROR_EOF:
        return "ファイルが途中で終わっています";
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_PATCHWELCOME:
        return "この音声の形式には対応していません";
    case AVERROR_STREAM_NOT_FOUND:
        return "ファイルに音声が入っていません";
    case AVERROR_MUXER_NOT_FOUND:
    case AVERROR_ENCODER_NOT_FOUND:
        return "この形式では書き出せません";
    case AVERROR_PROTOCOL_NOT_FOUND:
        return "この場所のファイルは開けません";
    default:
        return "音声ファイルを扱えませんでした";
    }
}

FFmpegError::FFmpegError(const std::string& what, int code)
    : std::system_error(errorCode(code), what), code_(code), description_(describe(code)),
      detail_(technical(what, code)) {}

}  // namespace quillmere
