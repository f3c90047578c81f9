#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "QuillmereCore/SQL/Database.hpp"

/// The library's tables, indexes and full-text table, and the migration that creates and upgrades
/// them. The version is SQLite's "PRAGMA user_version".
namespace quillmere::Schema {

/// The version `migrate` brings a library to.
inline constexpr std::int64_t version = 11;

/// The migration blocks; block N (at index N − 1) brings a library from version N − 1 to N.
/// Block 8 is followed, in its transaction, by `SearchIndex::migrate`, which moves the
/// full-text rows and fills the pairs; block 10 by `SearchIndex::rebuildMeta`, which writes
/// every conversation's title, summary and minutes rows again.
extern const std::array<std::string_view, 11> blocks;

/// How long an opener waits, by default, for another process's upgrade of the same library.
inline constexpr std::chrono::milliseconds defaultUpgradeWait{std::chrono::seconds(10)};
/// How long an opener that shows the progress (a window, lines on standard error) waits: an
/// upgrade of a library of years takes minutes on a slow disk.
inline constexpr std::chrono::milliseconds patientUpgradeWait{std::chrono::hours(1)};

/// Brings the library to `version`: each missing block runs with its version pragma as one
/// transaction of its own (or inside the caller's, when one is running), so a failing block throws
/// its `DBError` and leaves the library at the version of the last block that committed. A
/// library already at `version` or later is left unchanged; one with a negative version is
/// refused (`DBError` of kind `step`), since no library ever has one. `progress`, when given,
/// hears the share of the work done (0 … 1) on the calling thread as the long steps run (moving
/// the full-text rows of a large library takes seconds) and 1 at the end.
///
/// An upgrade of a library file holds an exclusive lock on the file beside it (its name with
/// "-upgrade" appended), which also carries how far it has come. An opener that finds the lock
/// taken waits for the upgrade to end, hearing its progress, and then finds the library current
/// (or, when that upgrade failed, runs the blocks itself); one that has waited `waitForOther`
/// in vain throws `DBError::upgrading()`, whose words say that the library is being upgraded,
/// rather than meeting the upgrade's write lock as SQLite's busy error.
void migrate(Database& db, const std::function<void(double)>& progress = {},
             std::chrono::milliseconds waitForOther = defaultUpgradeWait);

/// The lock file of upgrades of a library file.
std::filesystem::path upgradeLockFile(const std::filesystem::path& database);

/// True when `migrate` has blocks to run on the library.
bool isBehind(Database& db);
/// True when the library file exists, opens for reading and is behind; false otherwise (a new
/// library is made by its first open, a broken one is reported by it).
bool isBehind(const std::filesystem::path& database);

}  // namespace quillmere::Schema
