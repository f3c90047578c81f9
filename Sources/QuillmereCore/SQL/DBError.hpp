#pragma once

#include <exception>
#include <string>

namespace quillmere {

/// A failure of the database. `description()` is the Japanese text shown to the user, usually
/// behind a fixed prefix of the caller's; SQLite's own message is carried unchanged.
class DBError : public std::exception {
public:
    enum class Kind { open, prepare, step, upgrading };

    /// `code` is SQLite's extended result code, 0 when the failure is not SQLite's own.
    static DBError open(std::string message, int code = 0);
    static DBError prepare(std::string message, std::string sql, int code = 0);
    static DBError step(std::string message, std::string sql, int code = 0);
    /// Another process is bringing the library to the current form and did not finish while
    /// this one waited.
    static DBError upgrading();

    Kind kind() const { return kind_; }
    /// SQLite's extended result code (SQLITE_FULL, SQLITE_READONLY_DBMOVED, …), 0 when unknown.
    int code() const { return code_; }
    const std::string& message() const { return message_; }
    /// The statement text; empty for `open`.
    const std::string& sql() const { return sql_; }

    /// For a statement that failed on a condition of the disk or the file (full, read-only,
    /// busy, damaged, unreadable, out of memory, no permission): that condition in the user's
    /// words. Otherwise "DB を開けません: " + message, or for a statement "SQL の準備に失敗: " /
    /// "SQL の実行に失敗: " + message + " [" + the first 120 user-perceived characters of the SQL
    /// + "]"; for `upgrading` "ライブラリを更新しています。終わるまでお待ちください".
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    DBError(Kind kind, std::string message, std::string sql, int code);

    Kind kind_;
    std::string message_;
    std::string sql_;
    std::string description_;
    int code_ = 0;
};

}  // namespace quillmere
