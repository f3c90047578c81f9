// Conversations, the trash and where a conversation's audio lies.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QuillmereCore/Search/SearchIndex.hpp"
#include "QuillmereCore/Store/Store.hpp"

namespace quillmere {

namespace {

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Removes the regular file at `relative` inside the audio folder, walking down from the data
// root one folder at a time without following any symbolic link, so that a link planted on the
// way (or swapped in after the path was checked) can never lead the removal out of the root.
bool removeAudioFile(const AppPaths& paths, const std::string& relative) {
    Descriptor folder(::open(paths.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0)
        return false;
    std::vector<std::string> names{"audio"};
    for (const auto& component : std::filesystem::path(relative))
        names.push_back(component.string());
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const int next =
            ::openat(folder.fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return false;
        ::close(folder.fd);
        folder.fd = next;
    }
    struct stat st {};
    if (::fstatat(folder.fd, names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return false;
    return ::unlinkat(folder.fd, names.back().c_str(), 0) == 0;
}

}  // namespace
namespace {

constexpr double secondsPerDay = 86400;

/// Removes one conversation with its recordings and search rows; returns the recordings' stored
/// audio paths. Runs in a transaction of its own or joins the caller's.
std::vector<std::string> deleteConversationRows(Store& store, std::int64_t id) {
    auto& db = store.db;
    return db.transaction([&] {
        auto recordings =
            db.query("SELECT r.id, r.audio_path FROM recordings r JOIN conversation_recordings cr "
                     "ON cr.recording_id = r.id\n"
                     "WHERE cr.conversation_id = ?",
                     {id});
        SearchIndex(db).removeConversation(id);
        db.execute("DELETE FROM conversations WHERE id = ?", {id});
        for (const auto& row : recordings)
            db.execute("DELETE FROM recordings WHERE id = ?", {row.int_("id")});
        db.execute("INSERT INTO deleted_conversations (id, deleted_at) VALUES (?, ?) ON "
                   "CONFLICT(id) DO UPDATE SET deleted_at = excluded.deleted_at",
                   {id, store.clock().secondsSince1970});
        std::vector<std::string> paths;
        for (const auto& row : recordings)
            if (auto p = row.string("audio_path"))
                paths.push_back(*p);
        return paths;
    });
}

}  // namespace

std::pair<std::string, Arguments> Store::conversationsStatement(const SearchFilter& filter,
                                                                std::int64_t limit) {
    auto [where, args] = filterClause(filter);
    args.emplace_back(limit);
    // Conversations that start at the same moment come oldest row first, as they always have;
    // with that order stated, the index on (trashed_at, started_at DESC) delivers the rows in
    // it, and the statement stops after `limit` of them instead of sorting the whole library.
    return {std::string(Conversation::rowQuery) + where +
                " ORDER BY c.started_at DESC, c.id LIMIT ?",
            std::move(args)};
}

std::vector<Conversation> Store::conversations(const SearchFilter& filter, std::int64_t limit) {
    const auto [sql, args] = conversationsStatement(filter, limit);
    std::vector<Conversation> out;
    for (const auto& row : db.query(sql, args))
        out.push_back(Conversation::fromRow(row));
    return out;
}

// One step down the index on (source, …) per source, rather than a read of every recording: the
// sources come in the same order, each once, in as many steps as there are sources.
const std::string_view Store::sourcesQuery =
    "WITH RECURSIVE s(source) AS (\n"
    "  SELECT MIN(source) FROM recordings\n"
    "  UNION ALL\n"
    "  SELECT (SELECT MIN(source) FROM recordings WHERE source > s.source) FROM s\n"
    "  WHERE s.source IS NOT NULL)\n"
    "SELECT source FROM s WHERE source IS NOT NULL";

std::vector<std::string> Store::sources() {
    std::vector<std::string> out;
    for (const auto& row : db.query(sourcesQuery))
        if (auto s = row.string("source"))
            out.push_back(*s);
    return out;
}

void Store::updateSummary(std::int64_t conversationID, const std::optional<std::string>& title,
                          const std::optional<std::string>& summary) {
    db.transaction([&] {
        db.execute("UPDATE conversations SET title = ?, summary = ?, updated_at = ? WHERE id = ?",
                   {title, summary, clock().secondsSince1970, conversationID});
        reindexMeta(conversationID);
    });
}

void Store::updateTitle(std::int64_t conversationID, const std::optional<std::string>& title,
                        bool touch) {
    db.transaction([&] {
        if (touch)
            db.execute("UPDATE conversations SET title = ?, updated_at = ? WHERE id = ?",
                       {title, clock().secondsSince1970, conversationID});
        else
            db.execute("UPDATE conversations SET title = ? WHERE id = ?", {title, conversationID});
        reindexMeta(conversationID);
    });
}

void Store::setKind(std::int64_t conversationID, ConversationKind kind, bool touch) {
    const std::string raw(toRaw(kind));
    if (touch)
        db.execute("UPDATE conversations SET kind = ?, updated_at = ? WHERE id = ?",
                   {raw, clock().secondsSince1970, conversationID});
    else
        db.execute("UPDATE conversations SET kind = ? WHERE id = ?", {raw, conversationID});
}

bool Store::conversationInScope(std::int64_t id, const SearchFilter& filter) {
    auto [where, args] = filterClause(filter);
    args.emplace_back(id);
    return !db.query(std::string(Conversation::rowQuery) + where + " AND c.id = ? LIMIT 1", args)
                .empty();
}

void Store::trash(std::int64_t conversationID, Date at) {
    db.transaction([&] {
        db.execute("UPDATE conversations SET trashed_at = ? WHERE id = ? AND trashed_at IS NULL",
                   {at.secondsSince1970, conversationID});
        db.execute("INSERT INTO deleted_conversations (id, deleted_at) VALUES (?, ?) ON "
                   "CONFLICT(id) DO UPDATE SET deleted_at = excluded.deleted_at",
                   {conversationID, at.secondsSince1970});
    });
}

void Store::restore(std::int64_t conversationID) {
    db.transaction([&] {
        db.execute("UPDATE conversations SET trashed_at = NULL, updated_at = ? WHERE id = ?",
                   {clock().secondsSince1970, conversationID});
        db.execute("DELETE FROM deleted_conversations WHERE id = ?", {conversationID});
    });
}

std::vector<Store::TrashEntry> Store::trashedConversations() {
    std::vector<TrashEntry> out;
    for (const auto& row : db.query(std::string(Conversation::rowQuery) +
                                    " WHERE c.trashed_at IS NOT NULL ORDER BY c.trashed_at DESC")) {
        auto at = row.date("trashed_at");
        if (!at)
            continue;
        out.push_back(TrashEntry{Conversation::fromRow(row), *at});
    }
    return out;
}

Store::PurgeResult Store::purgeTrash(std::int64_t olderThan, Date now) {
    Date limit = now.adding(-static_cast<double>(olderThan) * secondsPerDay);
    PurgeResult result;
    auto rows =
        db.query("SELECT id FROM conversations WHERE trashed_at IS NOT NULL AND trashed_at < ?",
                 {limit.secondsSince1970});
    for (const auto& row : rows) {
        auto id = row.int_("id");
        if (!id)
            continue;
        try {
            auto paths = deleteConversationRows(*this, *id);
            result.audioPaths.insert(result.audioPaths.end(), paths.begin(), paths.end());
        } catch (const DBError& e) {
            // The conversations deleted so far stay deleted; their audio must still go.
            result.error = e;
            break;
        }
    }
    return result;
}

std::vector<std::string> Store::deleteConversation(std::int64_t id) {
    return deleteConversationRows(*this, id);
}

std::optional<AudioLocation> Store::audioLocation(std::int64_t conversationID) {
    auto rows =
        db.query("SELECT r.audio_path, r.audio_deleted_at, r.duration, r.retention, cr.offset FROM "
                 "recordings r\n"
                 "JOIN conversation_recordings cr ON cr.recording_id = r.id\n"
                 "WHERE cr.conversation_id = ? ORDER BY cr.offset LIMIT 1",
                 {conversationID});
    if (rows.empty())
        return std::nullopt;
    const auto& row = rows.front();
    AudioLocation location;
    location.conversationID = conversationID;
    location.offset = row.double_("offset").value_or(0);
    location.duration = row.double_("duration").value_or(0);
    if (auto stored = row.string("audio_path")) {
        // A stored path that is absolute or climbs out of the audio folder names no file of ours.
        auto url = paths.audioURL(*stored);
        std::error_code ec;
        location.available = url && std::filesystem::exists(*url, ec);
        if (url)
            location.path = url->string();
        if (!location.available)
            location.reason = "音声ファイルが見つかりません";
    } else {
        location.available = false;
        location.reason =
            row.double_("audio_deleted_at") ? "音声は設定に従って破棄済みです" : "音声がありません";
    }
    return location;
}

std::size_t Store::deleteAudioFiles(const std::vector<std::string>& audioPaths) {
    std::size_t removed = 0;
    for (const auto& stored : audioPaths) {
        if (!paths.audioURL(stored))
            continue;  // never a file outside the audio folder
        if (removeAudioFile(paths, stored))
            ++removed;
    }
    return removed;
}

}  // namespace quillmere
