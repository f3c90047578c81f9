#pragma once

#include <stdexcept>
#include <string>

namespace quillmere {

/// An error of the audio file and conversion libraries, passed up with their own message.
class FFmpegError : public std::runtime_error {
public:
    /// `what` says which step failed; `code` is the library's (negative) error number.
    FFmpegError(const std::string& what, int code);
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace quillmere
