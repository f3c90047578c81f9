#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

/// The texts the pipeline stores on a recording or chunk that failed and writes on standard
/// error for steps it skips.
namespace FailureText {

/// The full printable description of a caught error: a typed error's Japanese description; for a
/// general error its description, domain and code ("音声がありません（Quillmere エラー 10）");
/// for anything else its `what()`, or a fixed text when it carries none.
std::string of(const std::exception_ptr& error);
/// The technical line behind a caught error that `of` says in our words (the audio library's
/// step, message and number), for the log and never for the user; none for errors without one.
std::optional<std::string> technical(const std::exception_ptr& error);

/// "話者の聞き分けを飛ばしました（会話 " id "）: " text.
std::string speakersSkipped(std::int64_t conversationID, std::string_view text);
/// engine "での文字起こしを飛ばしました（会話 " id "）: " text.
std::string engineSkipped(std::string_view engine, std::int64_t conversationID,
                          std::string_view text);
/// "要約を飛ばしました（会話 " id "）: " text.
std::string summarySkipped(std::int64_t conversationID, std::string_view text);
/// "常時録音をつなげませんでした（" source "）: " text.
std::string chunksNotJoined(std::string_view source, std::string_view text);

}  // namespace FailureText
}  // namespace quillmere
