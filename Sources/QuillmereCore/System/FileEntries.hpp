#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillmere {

/// What a folder scan needs of one entry: its size and content modification time.
struct RegularFileEntry {
    std::int64_t size = 0;
    /// Seconds since 1970, with the fraction the file system keeps.
    double modified = 0;
    /// The same time in whole seconds, cut toward zero exactly (through the double, a time just
    /// short of the next second would round up to it).
    std::int64_t modifiedSeconds = 0;
    bool operator==(const RegularFileEntry&) const = default;
};

/// The entry itself, never what a symbolic link points to: absent unless it is a regular file
/// that can be read with lstat.
std::optional<RegularFileEntry> regularFileEntry(const std::filesystem::path& path);

/// Whether the last path component starts with a dot.
bool isHiddenEntry(const std::filesystem::path& path);

}  // namespace quillmere
