#include "QuillmereCore/Store/Store.hpp"

#include "QuillmereCore/Store/Schema.hpp"

namespace quillmere {

namespace {

// The folders must exist before SQLite can create the file in them.
std::filesystem::path preparedDatabasePath(const AppPaths& paths, bool readOnly) {
    if (!readOnly)
        paths.createDirectories();
    return paths.database();
}

/// The library connection's page cache, in KiB. A search reads the index, the lines and their
/// neighbours of a hundred conversations, about 10 MB of pages; in SQLite's default 2 MB they
/// are read from the file again for each statement, and again for the next search.
constexpr int pageCacheKiB = 16 * 1024;

void sizePageCache(Database& db) {
    db.exec("PRAGMA cache_size = -" + std::to_string(pageCacheKiB) + ";");
}

}  // namespace

Store::Store(const AppPaths& paths, bool readOnly)
    : db(preparedDatabasePath(paths, readOnly), readOnly), paths(paths) {
    sizePageCache(db);
    if (!readOnly)
        Schema::migrate(db);
}

Store::Store(const AppPaths& paths, MemoryTag) : db(":memory:"), paths(paths) {
    Schema::migrate(db);
}

std::shared_ptr<Store> Store::inMemory(const AppPaths& paths) {
    return std::shared_ptr<Store>(new Store(paths, MemoryTag{}));
}

std::optional<std::int64_t> Store::conversationID(std::int64_t recordingID) {
    auto rows = db.query(
        "SELECT conversation_id FROM conversation_recordings WHERE recording_id = ? LIMIT 1",
        recordingID);
    if (rows.empty())
        return std::nullopt;
    return rows[0].int_("conversation_id");
}

std::optional<Conversation> Store::conversation(std::int64_t id) {
    auto rows = db.query(std::string(Conversation::rowQuery) + "\nWHERE c.id = ?", id);
    if (rows.empty())
        return std::nullopt;
    return Conversation::fromRow(rows[0]);
}

}  // namespace quillmere
