/*
 * Turns the failure kind into a fixed Japanese sentence when the error is constructed and stores
 * it, so that `what()` can hand out a pointer that stays valid while the error object lives. The
 * technical detail stays out of that text.
 */
#include "QuillmerePipeline/Language/LanguageModel.hpp"

namespace quillmere {

namespace {

std::string userText(LanguageModelError::Kind kind) {
    using Kind = LanguageModelError::Kind;
    switch (kind) {
    case Kind::notEnabled:
        return "手元の言語モデル が設定されていません";
    case Kind::refusedAddress:
        return "手元の言語モデル のサーバーはこのコンピュータ上のアドレスでなければなりません";
    case Kind::unreachable:
        return "手元の言語モデル のサーバーが応答しません";
    case Kind::contextWindowExceeded:
        return "手元の言語モデル に渡す文章が長すぎます";
    case Kind::server:
        return "手元の言語モデル のサーバーがエラーを返しました";
    case Kind::invalidAnswer:
        return "手元の言語モデル の回答を読み取れませんでした";
    }
    // Reached only by a value outside the listed kinds.
    return "手元の言語モデル を使えません";
}

}  // namespace

LanguageModelError::LanguageModelError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), text_(userText(kind)) {}

std::string LanguageModelError::description() const { return text_; }

}  // namespace quillmere
