#pragma once

#include <string>
#include <system_error>

#include "QuillmereCore/System/DetailedError.hpp"

namespace quillmere {

/// An error of the audio file and conversion libraries. `what()` is the user's text in Japanese;
/// the library's own (English) line, with the step that failed and its number, is kept in
/// `detail()` for the log and for details areas. A failure of the system underneath (a full
/// disk, a missing file) carries its errno in the generic category, so that callers that tell
/// disk conditions apart still recognise it.
class FFmpegError : public std::system_error, public DetailedError {
public:
    /// `what` says which step failed; `code` is the library's (negative) error number.
    FFmpegError(const std::string& what, int code);
    int code() const { return code_; }
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const { return description_; }
    const std::string& detail() const override { return detail_; }

    /// What the library's error `code` means to the user: a file that is gone, unreadable or
    /// not audio, a format we cannot read or write, a full disk, …
    static std::string describe(int code);

private:
    int code_;
    std::string description_;
    std::string detail_;
};

}  // namespace quillmere
