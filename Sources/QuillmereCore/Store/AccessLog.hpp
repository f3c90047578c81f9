#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/SQL/Database.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// The log of reads by AI clients, kept in a database file of its own beside the library. The
/// command-line tool for AI clients writes it (often from another process); the application
/// only reads it.
class AccessLog {
public:
    /// One read: who asked, through which tool command, with what, and which conversations it
    /// returned.
    struct Entry {
        std::int64_t id = 0;
        Date at;
        std::string client;
        std::string tool;
        std::optional<std::string> query;
        std::vector<std::int64_t> conversationIDs;

        /// The client's display name.
        std::string clientLabel() const { return clientLabel(client); }
        /// The display name of a client as the AI clients call themselves.
        static std::string clientLabel(std::string_view client);

        bool operator==(const Entry&) const = default;
    };

    /// Opens (creating when needed) the log in the data root. Throws the file system's error or
    /// `DBError`.
    explicit AccessLog(const AppPaths& paths);

    /// Writes one entry at the current time. Never throws: logging a read never disturbs the
    /// reader.
    void record(std::string_view client, std::string_view tool,
                const std::optional<std::string>& query,
                const std::vector<std::int64_t>& conversationIDs) noexcept;

    /// The newest `limit` entries, newest first. Throws `DBError`.
    std::vector<Entry> recent(std::int64_t limit);

    Database& db() { return *db_; }

private:
    std::unique_ptr<Database> db_;
};

}  // namespace quillmere

/// Entries hash over all their fields, agreeing with equality.
template <> struct std::hash<quillmere::AccessLog::Entry> {
    std::size_t operator()(const quillmere::AccessLog::Entry& e) const noexcept {
        std::size_t h = std::hash<std::int64_t>()(e.id);
        auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(std::hash<double>()(e.at.secondsSince1970));
        mix(std::hash<std::string>()(e.client));
        mix(std::hash<std::string>()(e.tool));
        mix(e.query ? std::hash<std::string>()(*e.query) : 0x51ed27);
        for (std::int64_t id : e.conversationIDs)
            mix(std::hash<std::int64_t>()(id));
        return h;
    }
};
