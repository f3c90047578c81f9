/*
 * Builds capture errors through one factory per kind, composing the description at construction,
 * and turns any standard exception into text.
 */
#include "QuillmereCapture/CaptureError.hpp"

namespace quillmere {

CaptureError::CaptureError(Kind kind, std::string text, std::int32_t status)
    : kind_(kind), text_(std::move(text)), status_(status) {
    // Reads the members, since `text` has already been moved from.
    switch (kind_) {
    case Kind::format:
        description_ = text_;
        break;
    case Kind::coreAudio:
        // The bytes are full-width brackets in UTF-8: "x" with status -50 gives "x（-50）".
        description_ = text_ + "\xEF\xBC\x88" + std::to_string(status_) + "\xEF\xBC\x89";
        break;
    case Kind::noMicrophone:
        description_ = "マイクが見つかりません";
        break;
    }
}

CaptureError CaptureError::format(std::string text) { return {Kind::format, std::move(text), 0}; }

CaptureError CaptureError::coreAudio(std::string text, std::int32_t status) {
    return {Kind::coreAudio, std::move(text), status};
}

CaptureError CaptureError::noMicrophone() { return {Kind::noMicrophone, {}, 0}; }

std::string describeError(const std::exception& error) {
    // Null for other exception types, which fall back to `what()`.
    if (auto* capture = dynamic_cast<const CaptureError*>(&error))
        return capture->description();
    return error.what();
}

}  // namespace quillmere
