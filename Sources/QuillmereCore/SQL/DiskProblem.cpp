/*
 * Sorts a caught exception into disk full, folder not writable, or neither, and words the first
 * two for the user. `of` picks the evidence by the exception's dynamic type, and the two code
 * mappers decide the kind.
 */
#include "QuillmereCore/SQL/DiskProblem.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sqlite3.h>

#include "QuillmereCore/SQL/DBError.hpp"

namespace quillmere {

std::string DiskProblem::description() const {
    if (kind == Kind::full)
        return "ディスクがいっぱいです";
    return "このフォルダには書き込めません: " + folder.string();
}

std::optional<DiskProblem::Kind> DiskProblem::kindOfErrno(int value) {
    switch (value) {
    case ENOSPC:
    case EDQUOT:
        return Kind::full;
    case EROFS:
    case EACCES:
        return Kind::notWritable;
    default:
        return std::nullopt;
    }
}

std::optional<DiskProblem::Kind> DiskProblem::kindOfSQLite(int code) {
    // An extended code keeps its primary code in the low byte: SQLITE_CANTOPEN_ISDIR is 526, and
    // 526 & 0xFF gives 14, SQLITE_CANTOPEN.
    switch (code & 0xFF) {
    case SQLITE_FULL:
        return Kind::full;
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
        return Kind::notWritable;
    default:
        return std::nullopt;
    }
}

std::optional<DiskProblem> DiskProblem::of(const std::exception& error,
                                           const std::filesystem::path& folder) {
    std::optional<Kind> kind;
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        // Only these two categories number their errors as errno does; another category's value
        // could equal ENOSPC by chance, so it leaves `kind` empty.
        if (system->code().category() == std::generic_category() ||
            system->code().category() == std::system_category())
            kind = kindOfErrno(system->code().value());
    } else if (const auto* db = dynamic_cast<const DBError*>(&error)) {
        kind = kindOfSQLite(db->code());
    } else {
        // Libraries that report in words (FFmpeg's av_strerror) use the system's own texts.
        const std::string message = error.what();
        // EACCES is matched by code only: a message that merely says permission was denied gives
        // no problem.
        for (int value : {ENOSPC, EDQUOT, EROFS}) {
            if (message.find(std::strerror(value)) != std::string::npos) {
                kind = kindOfErrno(value);
                break;
            }
        }
    }
    if (!kind)
        return std::nullopt;
    return DiskProblem{*kind, folder};
}

}  // namespace quillmere
