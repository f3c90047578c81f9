#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereCore/SQL/Database.hpp"

namespace quillmere {

/// The library's full-text rows and their upkeep.
///
/// Every row of `search_index` stands at a row id made from its conversation: the
/// conversation's id times 2^24 plus a slot (1, 2 and 3 hold the title, the summary and the
/// minutes; the lines take slots from 16 up, in the order they are written). A conversation's
/// rows are therefore one range of row ids: removing or replacing them reads that range alone,
/// whatever the size of the index, and the conversation of a match is known from its row id
/// without reading the row.
///
/// `search_pairs` holds, under the same row ids, every pair of adjacent characters of each
/// row's text (as LIKE reads characters, ASCII letters in lower case), for the terms of two
/// characters that the trigram index cannot find. Rows are only ever written through this
/// class, which keeps both tables in step. A writer belongs to one operation (it keeps prepared
/// statements and what it learned of the ranges): make one per operation, inside its
/// transaction.
class SearchIndex {
public:
    static constexpr int slotBits = 24;
    static constexpr std::int64_t slotCount = std::int64_t{1} << slotBits;
    static constexpr std::int64_t firstLineSlot = 16;
    /// The largest conversation id whose rows have row ids.
    static constexpr std::int64_t maxConversationID =
        std::numeric_limits<std::int64_t>::max() >> slotBits;

    explicit SearchIndex(Database& db) : db_(db) {}

    /// The conversation a row id belongs to.
    static constexpr std::int64_t conversationOf(std::int64_t row) { return row >> slotBits; }
    /// The first and last row id of a conversation's range, for an id of 1 …
    /// `maxConversationID`. The last row of the largest id is 2^63 - 1 itself: the slot part is
    /// added as one sum, which never passes it on the way. Constant expressions, so that the
    /// compiler itself refuses an overflow on the way (which a build that does not trap would
    /// hide behind a wrapped result that looks right).
    static constexpr std::int64_t firstRow(std::int64_t conversationID) {
        return conversationID << slotBits;
    }
    static constexpr std::int64_t lastRow(std::int64_t conversationID) {
        return firstRow(conversationID) + (slotCount - 1);
    }

    /// Writes a line's row after every row the conversation has; returns its row id. Throws a
    /// `DBError` for a conversation id outside 1 … `maxConversationID`.
    std::int64_t addLine(std::int64_t conversationID, std::int64_t segmentID,
                         const std::string& engine, const std::string& text);
    /// Writes the row of a title, summary or minutes ("title", "summary", "minutes") in its slot;
    /// the slot must be empty (see `removeMeta`).
    void addMeta(std::int64_t conversationID, const std::string& kind, const std::string& text);

    /// Removes one engine's line rows of the conversation.
    void removeLines(std::int64_t conversationID, const std::string& engine);
    /// Removes the title, summary and minutes rows of the conversation.
    void removeMeta(std::int64_t conversationID);
    /// Removes every row of the conversation.
    void removeConversation(std::int64_t conversationID);
    /// Empties both tables.
    void removeAll();

    /// True when the library's rows stand at the row ids described above (a library not yet
    /// migrated, opened read-only, has neither these row ids nor the pairs).
    static bool derivedRowIDs(Database& db);

    /// The text indexed in `search_pairs` for a row's text: one token per distinct pair of
    /// adjacent characters without white space, each written in hexadecimal as
    /// "<first>x<second>", separated by spaces.
    static std::string pairText(std::string_view text);
    /// The full-text query that finds, in `search_pairs`, exactly the rows whose text holds the
    /// term as `LIKE '%term%'` would find it; absent for terms it cannot find that way (other
    /// than two characters, white space or NUL in them).
    static std::optional<std::string> pairQuery(std::string_view term);

    /// Moves the rows of a library written before row ids were derived to their ranges (rows
    /// of conversations that no longer exist are dropped, as is any second title, summary or
    /// minutes row of a conversation) and fills `search_pairs`. Runs inside the caller's
    /// transaction; `progress`, when given, hears the share done (0 … 1) every thousand rows or
    /// so, on the calling thread.
    static void migrate(Database& db, const std::function<void(double)>& progress = {});

    /// Writes every conversation's title, summary and minutes rows again from the
    /// conversation's own record (a non-empty text as stored; nothing for an empty or missing
    /// one), in place of whatever its slots held. For libraries whose rows were moved by an
    /// earlier `migrate` that kept a stale row of a kind. Runs inside the caller's transaction;
    /// `progress` hears the share done every thousand conversations or so, and 1 at the end.
    static void rebuildMeta(Database& db, const std::function<void(double)>& progress = {});

    /// The statement that creates `search_index`, the same in new and migrated libraries.
    static const std::string_view createIndexTable;

private:
    void insert(std::int64_t row, const std::string& text, const std::string& kind,
                std::int64_t conversationID, const std::optional<std::int64_t>& segmentID,
                const std::optional<std::string>& engine);
    /// Removes the rows between `from` and `to` that pass `condition` (SQL over the table's
    /// columns, with `args` after the two bounds), from both tables.
    void removeRange(std::int64_t from, std::int64_t to, std::string_view condition = "",
                     const Arguments& args = {});
    /// The next free line slot of the conversation.
    std::int64_t nextLineSlot(std::int64_t conversationID);
    /// Writes the conversation's lines again from the first line slot, in their order.
    void compactLines(std::int64_t conversationID);

    Database::Prepared& statement(std::optional<Database::Prepared>& slot, std::string_view sql);

    Database& db_;
    std::optional<Database::Prepared> insertIndex_, insertPairs_, deleteIndex_, deletePairs_;
    /// The next line slot per conversation, learned once per writer.
    std::map<std::int64_t, std::int64_t> nextSlot_;
};

}  // namespace quillmere
