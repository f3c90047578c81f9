/*
 * Stores and lists the reads made by AI clients in an SQLite table. The constructor prepares the
 * folder, opens the database and creates the table, so `record` and `recent` can rely on it.
 * `record` writes the conversation ids as a JSON array in one text column, and `recent` turns that
 * text back into numbers through `decodeIDs`. Writing swallows its errors, while opening and
 * reading let them through.
 */
#include "QuillmereCore/Store/AccessLog.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>

#include "QuillmereCore/System/PrivateFiles.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {

namespace {

// The command-line tool for AI clients creates the same table; both sides run these
// statements, so they must stay as they are.
constexpr const char* schema = R"(CREATE TABLE IF NOT EXISTS ai_access_log (
    id INTEGER PRIMARY KEY,
    at REAL NOT NULL,
    client TEXT NOT NULL,        -- 呼び出し元 (MCP クライアント名 / cli)
    tool TEXT NOT NULL,          -- search / get_conversation / get_audio_location / show
    query TEXT,                  -- 検索語や引数
    conversation_ids TEXT NOT NULL DEFAULT '[]'  -- 返した会話 ID の JSON 配列
);
CREATE INDEX IF NOT EXISTS ai_access_log_at ON ai_access_log(at);)";

// Gives an empty list for absent text, text that does not parse, or a value that is not an array.
// One unusable element empties the whole result: [3, -1] is read as two ids, but [3, "x"] as none.
std::vector<std::int64_t> decodeIDs(const std::optional<std::string>& text) {
    if (!text)
        return {};
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_array())
        return {};
    std::vector<std::int64_t> ids;
    ids.reserve(parsed->size());
    for (const auto& element : *parsed) {
        // Tested first because `is_number_integer` also holds for unsigned numbers. Without the
        // range check, 9223372036854775808, one above the largest signed value, would turn
        // negative in the cast.
        if (element.is_number_unsigned()) {
            const auto value = element.get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return {};
            ids.push_back(static_cast<std::int64_t>(value));
        } else if (element.is_number_integer()) {
            ids.push_back(element.get<std::int64_t>());
        } else {
            return {};  // the list is read whole or not at all
        }
    }
    return ids;
}

}  // namespace

// Matching ignores case, but an unknown name comes back in its original spelling.
std::string AccessLog::Entry::clientLabel(std::string_view client) {
    const std::string lowered = text::lowercased(client);
    if (lowered == "claude-code")
        return "Claude Code";
    if (lowered == "claude-ai")
        return "Claude Desktop";
    if (lowered == "codex-mcp-client")
        return "Codex";
    if (lowered == "cli")
        return "コマンド";
    if (lowered == "mcp")
        return "MCP";
    return std::string(client);
}

AccessLog::AccessLog(const AppPaths& paths) {
    // Must come before the database is opened, since SQLite creates a missing file but not its
    // folders.
    privateFiles::createDirectories(paths.root);
    db_ = std::make_unique<Database>(paths.accessLog());
    db_->exec(schema);
}

void AccessLog::record(std::string_view client, std::string_view tool,
                       const std::optional<std::string>& query,
                       const std::vector<std::int64_t>& conversationIDs) noexcept {
    try {
        // Should the conversion to JSON throw, the entry is still written, with an empty id list.
        std::string ids = "[]";
        try {
            ids = json::compact(Json(conversationIDs));
        } catch (...) {
        }
        db_->execute("INSERT INTO ai_access_log (at, client, tool, query, conversation_ids) "
                     "VALUES (?,?,?,?,?)",
                     Date::now(), client, tool, query, ids);
    } catch (...) {
        // A failed write is dropped: the read it records has already happened.
    }
}

std::vector<AccessLog::Entry> AccessLog::recent(std::int64_t limit) {
    std::vector<Entry> entries;
    // Ordered by the row id that SQLite assigns on insert, not by `at`, so a clock set back does
    // not reorder the entries. SQLite takes a negative limit as no limit.
    for (const Row& row :
         db_->query("SELECT * FROM ai_access_log ORDER BY id DESC LIMIT ?", limit)) {
        Entry e;
        e.id = row.int_("id").value_or(0);
        e.at = row.date("at").value_or(Date::distantPast());
        e.client = row.string("client").value_or("");
        e.tool = row.string("tool").value_or("");
        // Stays optional, so a read without a query remains distinct from one with an empty query.
        e.query = row.string("query");
        e.conversationIDs = decodeIDs(row.string("conversation_ids"));
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace quillmere
