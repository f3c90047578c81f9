/*
 * Builds the database errors. Each named factory fixes the kind and passes its details to the
 * constructor, which composes the description once through `describe`.
 */
#include "QuillmereCore/DBError.hpp"

#include "QuillmereCore/Text.hpp"

namespace quillmere {

namespace {

// Long statements (a whole schema block) would swamp the message; the start names it well enough.
constexpr std::size_t shownSQLCharacters = 120;

std::string describe(DBError::Kind kind, const std::string& message, const std::string& sql) {
    switch (kind) {
    case DBError::Kind::open:
        return "DB を開けません: " + message;
    case DBError::Kind::prepare:
        return "SQL の準備に失敗: " + message + " [" +
               text::graphemePrefix(sql, shownSQLCharacters) + "]";
    case DBError::Kind::upgrading:
        return "ライブラリを更新しています。終わるまでお待ちください";
    case DBError::Kind::step:
        // Leaves the switch for the return below it, so the function has a result on every path.
        break;
    }
    return "SQL の実行に失敗: " + message + " [" + text::graphemePrefix(sql, shownSQLCharacters) +
           "]";
}

}  // namespace

// The description is composed from the members, because the parameters have already been moved
// from. This needs `kind_`, `message_` and `sql_` to be declared before `description_`: members
// are initialised in declaration order, whatever the order written here.
DBError::DBError(Kind kind, std::string message, std::string sql, int code)
    : kind_(kind), message_(std::move(message)), sql_(std::move(sql)),
      description_(describe(kind_, message_, sql_)), code_(code) {}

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
