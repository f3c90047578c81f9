#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace quillmere {

/// Replaces the file at `path` with `contents` so that a reader sees the old file or the new
/// one, never a part: the bytes go into a new file beside it, which is created with `mode`
/// before any byte is written, written whole and flushed, and then renamed over `path`. The
/// parent folder must exist. A failure leaves the old file untouched, removes the new one and
/// is thrown as `std::filesystem::filesystem_error`.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode = 0644);

/// Creates the file at `path` with `contents` only when no file is there yet, so that of two
/// processes making the same file at once exactly one wins and the other reads the winner's
/// file: the bytes are written whole beside it as `writeFileAtomically` does and then moved to
/// `path` without replacing anything. False, with nothing changed, when `path` already exists.
/// Other failures remove the new file and are thrown as `std::filesystem::filesystem_error`.
bool createFileAtomically(const std::filesystem::path& path, std::string_view contents,
                          mode_t mode = 0644);

}  // namespace quillmere
