/*
 * Holds the Japanese sentence for each kind of engine failure and joins it with the detail once,
 * in the constructor, so that `description` and `what` only hand out a finished string.
 * `failureReason` serves a caller that has caught any exception: it tells an engine error by its
 * dynamic type and leaves the rest to `errorText::of`.
 */
#include "QuillmerePipeline/Engines/EngineError.hpp"

#include "QuillmereCore/System/ErrorText.hpp"

namespace quillmere {

namespace {

const char* text(EngineError::Kind kind) {
    switch (kind) {
    case EngineError::Kind::unknownVariant:
        return "この Whisper モデルは知りません";
    case EngineError::Kind::modelMissing:
        return "Whisper モデルがダウンロードされていません";
    case EngineError::Kind::modelDamaged:
        return "Whisper モデルのファイルが壊れています。削除してダウンロードし直してください";
    case EngineError::Kind::modelLoad:
        return "Whisper モデルを読み込めませんでした";
    case EngineError::Kind::download:
        return "モデルをダウンロードできませんでした";
    case EngineError::Kind::downloadDamaged:
        return "ダウンロードしたモデルが公開されているものと一致しません";
    case EngineError::Kind::audio:
        return "音声ファイルを読めませんでした";
    case EngineError::Kind::engine:
        return "音声認識に失敗しました";
    case EngineError::Kind::cancelled:
        return "中止しました";
    }
    // Reached only by a value outside the enumeration.
    return "音声認識に失敗しました";
}

}  // namespace

EngineError::EngineError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), description_(text(kind)) {
    if (!detail_.empty())
        description_ += ": " + detail_;
}

std::string EngineError::reason() const {
    // A download without a detail falls through to the description, so the reason is not empty.
    if (kind_ == Kind::download && !detail_.empty())
        return detail_;
    return description_;
}

std::string failureReason(const std::exception& error) {
    if (const auto* engine = dynamic_cast<const EngineError*>(&error))
        return engine->reason();
    return errorText::of(error);
}

}  // namespace quillmere
