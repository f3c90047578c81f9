#pragma once

#include <filesystem>

/// Folders and files of a data root that hold the user's recordings, voice prints and keys: made
/// for the owner alone, whatever the process's umask.
namespace quillmere::privateFiles {

/// Creates `folder` and every missing folder above it, each new one with mode 0700. Existing
/// folders keep their mode. Throws `std::filesystem::filesystem_error` when a folder cannot be
/// made or the path names a file.
void createDirectories(const std::filesystem::path& folder);

/// Creates `file` empty with mode 0600 when nothing is there yet; an existing file, or a folder
/// that does not exist, is left for the caller to meet (nothing is thrown). A symbolic link is
/// never followed.
void createFile(const std::filesystem::path& file);

}  // namespace quillmere::privateFiles
