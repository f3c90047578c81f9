#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace quillmere {

/// The errors of capture; the description is the text shown to the user.
class CaptureError : public std::exception {
public:
    enum class Kind { format, coreAudio, noMicrophone };

    static CaptureError format(std::string text);
    /// A failure of the sound server; `status` is its error code.
    static CaptureError coreAudio(std::string text, std::int32_t status);
    static CaptureError noMicrophone();
    /// What a sound-server error number (`PA_ERR_…`) means to the user, in Japanese: the
    /// server's own texts are English.
    static std::string soundServerText(int error);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::int32_t status() const { return status_; }

    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    CaptureError(Kind kind, std::string text, std::int32_t status);
    Kind kind_;
    std::string text_;
    std::int32_t status_ = 0;
    std::string description_;
};

}  // namespace quillmere
