#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmere {

/// A write that failed because of the disk rather than the data: the disk (or the user's quota
/// on it) is full, or the folder cannot be written at all. Many files failing for one such reason
/// are one problem to the user, said once.
struct DiskProblem {
    enum class Kind {
        /// ENOSPC, EDQUOT, SQLITE_FULL.
        full,
        /// EROFS, EACCES, SQLITE_READONLY, SQLITE_CANTOPEN.
        notWritable,
    };
    Kind kind = Kind::full;
    /// The folder that cannot be written (shown with `notWritable`).
    std::filesystem::path folder;

    /// "ディスクがいっぱいです", or "このフォルダには書き込めません: " + folder.
    std::string description() const;

    /// The kind an `errno` value stands for; absent for any other error.
    static std::optional<Kind> kindOfErrno(int value);
    /// The kind an SQLite (extended) result code stands for; absent for any other code.
    static std::optional<Kind> kindOfSQLite(int code);
    /// The problem behind a failure: a `std::system_error` (so any file-system error) by its
    /// code, a `DBError` by SQLite's code, anything else (FFmpeg's messages among them) by the
    /// system's own text for ENOSPC, EDQUOT or EROFS in its message. `folder` is what a
    /// `notWritable` names.
    static std::optional<DiskProblem> of(const std::exception& error,
                                         const std::filesystem::path& folder);

    bool operator==(const DiskProblem&) const = default;
};

}  // namespace quillmere
