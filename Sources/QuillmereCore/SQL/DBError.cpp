#include "QuillmereCore/SQL/DBError.hpp"

#include <optional>

#include <sqlite3.h>

#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {

namespace {

// Long statements (a whole schema block) would swamp the message; the start names it well enough.
constexpr std::size_t shownSQLCharacters = 120;

/// Conditions of the disk or the file that the user can act on, in their words; absent for
/// faults of a statement (which only the log can explain).
std::optional<std::string> conditionText(int code) {
    switch (code & 0xFF) {
    case SQLITE_FULL:
        return "ディスクがいっぱいで、ライブラリに書き込めません";
    case SQLITE_READONLY:
        return "ライブラリに書き込めません（読み取り専用です）";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "ライブラリがほかの処理で使われています。しばらくしてからもう一度試してください";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return "ライブラリのファイルが壊れています";
    case SQLITE_IOERR:
        return "ライブラリのファイルを読み書きできません";
    case SQLITE_NOMEM:
        return "メモリが足りません";
    case SQLITE_PERM:
        return "ライブラリのファイルを使う権限がありません";
    default:
        return std::nullopt;
    }
}

std::string describe(DBError::Kind kind, const std::string& message, const std::string& sql,
                     int code) {
    // SQLite's own message and the statement are English and technical: they stay in
    // `message()` and `sql()` for the log.
    if (kind != DBError::Kind::open)
        if (auto text = conditionText(code))
            return *text;
    switch (kind) {
    case DBError::Kind::open:
        return "DB を開けません: " + message;
    case DBError::Kind::prepare:
        return "SQL の準備に失敗: " + message + " [" +
               text::graphemePrefix(sql, shownSQLCharacters) + "]";
    case DBError::Kind::upgrading:
        return "ライブラリを更新しています。終わるまでお待ちください";
    case DBError::Kind::step:
        break;
    }
    return "SQL の実行に失敗: " + message + " [" + text::graphemePrefix(sql, shownSQLCharacters) +
           "]";
}

}  // namespace

DBError::DBError(Kind kind, std::string message, std::string sql, int code)
    : kind_(kind), message_(std::move(message)), sql_(std::move(sql)),
      description_(describe(kind_, message_, sql_, code)), code_(code) {}

DBError DBError::open(std::string message, int code) {
    return DBError(Kind::open, std::move(message), {}, code);
}

DBError DBError::prepare(std::string message, std::string sql, int code) {
    return DBError(Kind::prepare, std::move(message), std::move(sql), code);
}

DBError DBError::upgrading() {
    return DBError(Kind::upgrading, "another process is upgrading the library", {}, 0);
}

DBError DBError::step(std::string message, std::string sql, int code) {
    return DBError(Kind::step, std::move(message), std::move(sql), code);
}

}  // namespace quillmere
