#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

/// The recorder's folder of conversation audio fetched from the library: one file per
/// conversation, named "<id>@<offset>.<ext>" (418@0.0.m4a), holding the bytes exactly as the
/// library sent them. Audio is fetched once and then played from disk, so the folder is bounded
/// by size, keeping the most recently used files.
namespace AudioCache {

/// The folder's name in the recorder's data root.
inline constexpr std::string_view folderName = "audio-cache";
/// The most the folder may hold after a fetch, in bytes (500 MiB).
inline constexpr std::uintmax_t bound = 524'288'000;

/// A cached file and the conversation time at which its audio starts.
struct Entry {
    std::filesystem::path url;
    double offset = 0;
    bool operator==(const Entry&) const = default;
};

/// The offset as it appears in a file name: the shortest text that reads back as the same
/// number, always with a fractional part ("0.0", "12.5").
std::string offsetText(double offset);

/// The extension a fetched file is stored under: the library's one when it is made of letters
/// and digits only, else "m4a", so that the library's answer never steers the file name.
std::string storedExtension(std::string_view ext);

/// "<id>@<offset text>.<ext>".
std::string fileName(std::int64_t conversationID, double offset, std::string_view ext);

/// The conversation's file in `dir`: the first entry of the listing whose name begins with the
/// id and "@". Its offset is the last "@" piece of the name without extension, 0 when that is
/// not a number. Absent when there is none or the folder cannot be listed.
std::optional<Entry> lookup(const std::filesystem::path& dir, std::int64_t conversationID);

/// Removes files, least recently accessed first, until the most recently accessed ones that
/// fit in `limit` remain, together with `keep` whatever its size. A file whose running total
/// (its size and those of every more recently accessed file) exceeds the limit goes; files
/// whose attributes cannot be read and failed removals are left alone.
void trim(const std::filesystem::path& dir, const std::filesystem::path& keep,
          std::uintmax_t limit = bound);

}  // namespace AudioCache

}  // namespace quillmere
