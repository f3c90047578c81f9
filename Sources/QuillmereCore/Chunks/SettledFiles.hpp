#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// Decides which files of a watched folder have settled: a file counts once its size is the same
/// as at the previous scan and it was last modified more than 5 seconds before the scan. Only the
/// sizes of the last scan are remembered, so the owner scans the same folder periodically with the
/// same value. A plain value: its owner runs the scans one after the other.
struct SettledFiles {
    /// One settled version of a file. The key holds the size and the modification time, so a
    /// file that changes later is reported under a new key.
    struct File {
        std::filesystem::path url;
        std::string key;  // path text "|" size in bytes "|" whole seconds since 1970 of its mtime
        bool operator==(const File&) const = default;
    };

    /// Size in bytes of every wanted regular file of the previous scan, by path text.
    std::map<std::string, std::int64_t> lastSizes;

    /// Scans `dir` recursively, skipping hidden entries and not entering hidden folders; symbolic
    /// links are neither followed nor reported. An unreadable folder gives nothing and keeps the
    /// sizes of the previous scan. The result is in the natural order of the path texts (numbers
    /// by value, letter case ignored).
    std::vector<File> scan(const std::filesystem::path& dir,
                           const std::function<bool(const std::filesystem::path&)>& want, Date now);
};

}  // namespace quillmere

template <> struct std::hash<quillmere::SettledFiles::File> {
    std::size_t operator()(const quillmere::SettledFiles::File& f) const noexcept {
        const std::size_t a = std::hash<std::string>()(f.url.native());
        return a ^ (std::hash<std::string>()(f.key) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};
