#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// The stored memory of the watched folder: the keys (path, size and modification time) of the
/// files already sent, so that no file is sent twice, across restarts too.
namespace WatchedFolderKeys {

inline constexpr std::string_view folderKey = "recorder_watch_folder";
inline constexpr std::string_view sentKey = "recorder_watch_sent";
/// How many keys of files that have left the folder are remembered.
inline constexpr std::size_t limit = 5000;

/// The keys of a stored compact JSON array of strings, oldest first; empty for absent text or
/// text that is not such an array.
std::vector<std::string> decode(const std::optional<std::string>& text);
/// The compact JSON array of the keys.
std::string encode(const std::vector<std::string>& keys);

/// The list to store after `added` were sent: `sent` and then `added`, keeping the newest
/// `limit`, except that a key of a file still in the folder (`present`) is never dropped. A
/// folder that holds more files than the limit would otherwise lose the keys of its oldest
/// files and send them again at the next scan, and again after every later trim.
std::vector<std::string> trimmed(const std::vector<std::string>& sent,
                                 const std::vector<std::string>& added,
                                 const std::set<std::string>& present,
                                 std::size_t limit = WatchedFolderKeys::limit);

}  // namespace WatchedFolderKeys

}  // namespace quillmere
