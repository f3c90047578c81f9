/*
 * Builds the user's text for each kind of capture error and translates PulseAudio error numbers.
 * The named constructors go through one private constructor, which composes the description in
 * advance so that `what` can return a pointer without allocating.
 */
#include "QuillmereCapture/Audio/CaptureError.hpp"

#include <pulse/def.h>

namespace quillmere {

CaptureError::CaptureError(Kind kind, std::string text, std::int32_t status)
    : kind_(kind), text_(std::move(text)), status_(status) {
    switch (kind_) {
    case Kind::format:
        description_ = text_;
        break;
    case Kind::coreAudio:
        // The status number follows the caller's text, so two failures with the same wording can
        // still be told apart.
        description_ = text_ + "\xEF\xBC\x88" + std::to_string(status_) + "\xEF\xBC\x89";
        break;
    case Kind::noMicrophone:
        // The wording is fixed here; `text` stays empty for this kind.
        description_ = "マイクが見つかりません";
        break;
    }
}

CaptureError CaptureError::format(std::string text) { return {Kind::format, std::move(text), 0}; }

CaptureError CaptureError::coreAudio(std::string text, std::int32_t status) {
    return {Kind::coreAudio, std::move(text), status};
}

CaptureError CaptureError::noMicrophone() { return {Kind::noMicrophone, {}, 0}; }

// Takes the positive `PA_ERR_` values; a negated code matches no case and gets the general text at
// the end, as do unlisted numbers.
std::string CaptureError::soundServerText(int error) {
    switch (error) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED:
        return "サウンドサーバーにつながりません";
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
        return "サウンドサーバーに使うことを断られました";
    case PA_ERR_NOENTITY:
        return "入力装置が見つかりません";
    case PA_ERR_BUSY:
        return "入力装置がほかのプログラムで使われています";
    case PA_ERR_TIMEOUT:
        return "サウンドサーバーが時間内に答えませんでした";
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED:
    case PA_ERR_NOEXTENSION:
    case PA_ERR_OBSOLETE:
    case PA_ERR_VERSION:
    case PA_ERR_PROTOCOL:
        return "サウンドサーバーがこの録音に対応していません";
    case PA_ERR_IO:
        return "入力装置から読めません";
    default:
        return "サウンドサーバーでエラーが起きました";
    }
}

}  // namespace quillmere
