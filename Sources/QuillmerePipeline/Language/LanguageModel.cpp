#include "QuillmerePipeline/Language/LanguageModel.hpp"

namespace quillmere {

namespace {

std::string userText(LanguageModelError::Kind kind) {
    using Kind = LanguageModelError::Kind;
    switch (kind) {
    case Kind::notEnabled:
        return "内蔵 AI が設定されていません";
    case Kind::refusedAddress:
        return "内蔵 AI のサーバーはこのコンピュータ上のアドレスでなければなりません";
    case Kind::unreachable:
        return "内蔵 AI のサーバーが応答しません";
    case Kind::contextWindowExceeded:
        return "内蔵 AI に渡す文章が長すぎます";
    case Kind::server:
        return "内蔵 AI のサーバーがエラーを返しました";
    case Kind::invalidAnswer:
        return "内蔵 AI の回答を読み取れませんでした";
    }
    return "内蔵 AI を使えません";
}

}  // namespace

LanguageModelError::LanguageModelError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), text_(userText(kind)) {}

std::string LanguageModelError::description() const { return text_; }

}  // namespace quillmere
