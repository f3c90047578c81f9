#include "QuillmerePipeline/Pipeline/FailureText.hpp"

#include "QuillmereCapture/Audio/FFmpegError.hpp"
#include "QuillmereCore/System/QuillmereError.hpp"

namespace quillmere::FailureText {

std::string of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const QuillmereError& e) {
        // The code and domain go after the text, so that the line a user reads starts with
        // what went wrong, and a report still tells general errors apart.
        return e.description() + "（" + std::string(e.domain()) + " エラー " +
               std::to_string(e.code()) + "）";
    } catch (const std::exception& e) {
        // Every typed error of the system answers `what()` with its Japanese description.
        const std::string text = e.what();
        return text.empty() ? std::string("不明なエラー") : text;
    } catch (...) {
        return "不明なエラー";
    }
}

std::optional<std::string> technical(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const FFmpegError& e) {
        return e.detail();
    } catch (...) {
        return std::nullopt;
    }
}

std::string speakersSkipped(std::int64_t conversationID, std::string_view text) {
    return "話者の聞き分けを飛ばしました（会話 " + std::to_string(conversationID) +
           "）: " + std::string(text);
}

std::string engineSkipped(std::string_view engine, std::int64_t conversationID,
                          std::string_view text) {
    return std::string(engine) + "での文字起こしを飛ばしました（会話 " +
           std::to_string(conversationID) + "）: " + std::string(text);
}

std::string summarySkipped(std::int64_t conversationID, std::string_view text) {
    return "要約を飛ばしました（会話 " + std::to_string(conversationID) +
           "）: " + std::string(text);
}

std::string chunksNotJoined(std::string_view source, std::string_view text) {
    return "常時録音をつなげませんでした（" + std::string(source) + "）: " + std::string(text);
}

}  // namespace quillmere::FailureText
