#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "QuillmereCore/Database.hpp"

/// The library's tables, indexes and full-text table, and the migration that creates and upgrades
/// them. The version is SQLite's "PRAGMA user_version".
namespace quillmere::Schema {

/// The version `migrate` brings a library to.
inline constexpr std::int64_t version = 8;

/// The migration blocks; block N (at index N − 1) brings a library from version N − 1 to N.
/// Block 8 is followed, in its transaction, by `SearchIndex::migrate`, which moves the
/// full-text rows and fills the pairs.
extern const std::array<std::string_view, 8> blocks;

/// Brings the library to `version`: each missing block runs with its version pragma as one
/// transaction of its own (or inside the caller's, when one is running), so a failing block throws
/// its `DBError` and leaves the library at the version of the last block that committed. A
/// library already at `version` or later is left unchanged; one with a negative version is
/// refused (`DBError` of kind `step`), since no library ever has one. `progress`, when given,
/// hears the share of the work done (0 … 1) on the calling thread as the long steps run (moving
/// the full-text rows of a large library takes seconds) and 1 at the end.
void migrate(Database& db, const std::function<void(double)>& progress = {});

/// True when `migrate` has blocks to run on the library.
bool isBehind(Database& db);
/// True when the library file exists, opens for reading and is behind; false otherwise (a new
/// library is made by its first open, a broken one is reported by it).
bool isBehind(const std::filesystem::path& database);

}  // namespace quillmere::Schema
