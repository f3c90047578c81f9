#include "QuillmereCore/Search/SearchIndex.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {
namespace {

constexpr std::string_view metaKinds[] = {"title", "summary", "minutes"};

std::int64_t metaSlot(std::string_view kind) {
    for (std::size_t i = 0; i < std::size(metaKinds); ++i)
        if (metaKinds[i] == kind)
            return static_cast<std::int64_t>(i) + 1;
    throw DBError::step("検索索引に書けない種類です: " + std::string(kind), "search_index");
}

void checkConversation(std::int64_t id) {
    if (id < 1 || id > SearchIndex::maxConversationID)
        throw DBError::step("会話の番号 " + std::to_string(id) + " は検索索引に書けません",
                            "search_index");
}

bool inRange(std::int64_t id) { return id >= 1 && id <= SearchIndex::maxConversationID; }

/// The characters of a text as SQLite's LIKE reads them: UTF-8 decoded leniently (a lead byte
/// takes every continuation byte after it; overlong forms, surrogates and U+FFFE/U+FFFF read as
/// U+FFFD; a stray continuation byte is a character of its own), up to the first NUL. Written
/// into `out`, whose storage is kept for the next text.
void likeCharacters(std::string_view text, std::vector<std::uint32_t>& out) {
    static const unsigned char lead[64] = {
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
        0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
        0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
        0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x00, 0x01, 0x02, 0x03,
        0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
    };
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end && *p != 0) {
        std::uint32_t c = *p++;
        if (c >= 0xC0) {
            c = lead[c - 0xC0];
            while (p < end && (*p & 0xC0) == 0x80)
                c = (c << 6) + (0x3F & *p++);
            if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE)
                c = 0xFFFD;
        }
        // LIKE ignores the case of ASCII letters only.
        if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        out.push_back(c);
    }
}

/// Writes `value` in lower-case hexadecimal without leading zeros at `out`; returns the end.
char* writeHex(char* out, std::uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    char buffer[8];
    int n = 0;
    do {
        buffer[n++] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n > 0)
        *out++ = buffer[--n];
    return out;
}

/// The longest token of a pair: two 8-digit values and the "x" between them.
constexpr std::size_t maxPairToken = 17;

char* writePair(char* out, std::uint64_t pair) {
    out = writeHex(out, static_cast<std::uint32_t>(pair >> 32));
    *out++ = 'x';
    return writeHex(out, static_cast<std::uint32_t>(pair));
}

void appendPair(std::string& out, std::uint64_t pair) {
    char token[maxPairToken];
    out.append(token, static_cast<std::size_t>(writePair(token, pair) - token));
}

bool isSpace(std::uint32_t c) {
    // The first 256 characters, the most frequent, are looked up in a table made from the
    // same test.
    static const auto latin = [] {
        std::array<bool, 256> table{};
        for (std::uint32_t i = 0; i < table.size(); ++i)
            table[i] = text::isWhitespace(static_cast<char32_t>(i));
        return table;
    }();
    return c < latin.size() ? latin[c] : text::isWhitespace(static_cast<char32_t>(c));
}

}  // namespace

const std::string_view SearchIndex::createIndexTable =
    R"(CREATE VIRTUAL TABLE search_index USING fts5(
    text,
    kind UNINDEXED,
    conversation_id UNINDEXED,
    segment_id UNINDEXED,
    engine UNINDEXED,
    tokenize = 'trigram'
);
)";

std::string SearchIndex::pairText(std::string_view text) {
    // Every row written or removed computes its pairs: the buffers are kept between calls.
    thread_local std::vector<std::uint32_t> characters;
    thread_local std::vector<std::uint64_t> pairs;
    likeCharacters(text, characters);
    pairs.clear();
    bool spaceBefore = true;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const bool space = isSpace(characters[i]);
        if (!space && !spaceBefore)
            pairs.push_back(std::uint64_t{characters[i - 1]} << 32 | characters[i]);
        spaceBefore = space;
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::string out;
    if (pairs.empty())
        return out;
    // Written into room for the longest tokens, then cut to what they took.
    out.resize(pairs.size() * (maxPairToken + 1));
    char* at = out.data();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0)
            *at++ = ' ';
        at = writePair(at, pairs[i]);
    }
    out.resize(static_cast<std::size_t>(at - out.data()));
    return out;
}

std::optional<std::string> SearchIndex::pairQuery(std::string_view term) {
    if (term.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::uint32_t> characters;
    likeCharacters(term, characters);
    if (characters.size() != 2 || isSpace(characters[0]) || isSpace(characters[1]))
        return std::nullopt;
    std::string query = "\"";
    appendPair(query, std::uint64_t{characters[0]} << 32 | characters[1]);
    return query + "\"";
}

bool SearchIndex::derivedRowIDs(Database& db) {
    return !db.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'search_pairs'")
                .empty();
}

Database::Prepared& SearchIndex::statement(std::optional<Database::Prepared>& slot,
                                           std::string_view sql) {
    if (!slot)
        slot.emplace(db_.prepare(sql));
    return *slot;
}

void SearchIndex::insert(std::int64_t row, const std::string& text, const std::string& kind,
                         std::int64_t conversationID, const std::optional<std::int64_t>& segmentID,
                         const std::optional<std::string>& engine) {
    statement(insertIndex_, "INSERT INTO search_index (rowid, text, kind, conversation_id, "
                            "segment_id, engine) VALUES (?,?,?,?,?,?)")
        .execute(row, text, kind, conversationID, segmentID, engine);
    statement(insertPairs_, "INSERT INTO search_pairs (rowid, pairs) VALUES (?, ?)")
        .execute(row, pairText(text));
}

std::int64_t SearchIndex::nextLineSlot(std::int64_t conversationID) {
    const auto last =
        db_.integers("SELECT rowid FROM search_index WHERE rowid BETWEEN ? AND ? "
                     "ORDER BY rowid DESC LIMIT 1",
                     {firstRow(conversationID) + firstLineSlot, lastRow(conversationID)});
    return last.empty() ? firstLineSlot : last.front() - firstRow(conversationID) + 1;
}

std::int64_t SearchIndex::addLine(std::int64_t conversationID, std::int64_t segmentID,
                                  const std::string& engine, const std::string& text) {
    checkConversation(conversationID);
    auto [at, fresh] = nextSlot_.try_emplace(conversationID, 0);
    if (fresh)
        at->second = nextLineSlot(conversationID);
    if (at->second >= slotCount) {
        compactLines(conversationID);
        at->second = nextLineSlot(conversationID);
        if (at->second >= slotCount)
            throw DBError::step("会話の行が多すぎて検索索引に書けません", "search_index");
    }
    const std::int64_t row = firstRow(conversationID) + at->second++;
    insert(row, text, "segment", conversationID, segmentID, engine);
    return row;
}

void SearchIndex::addMeta(std::int64_t conversationID, const std::string& kind,
                          const std::string& text) {
    checkConversation(conversationID);
    insert(firstRow(conversationID) + metaSlot(kind), text, kind, conversationID, std::nullopt,
           std::nullopt);
}

void SearchIndex::removeRange(std::int64_t from, std::int64_t to, std::string_view condition,
                              const Arguments& args) {
    Arguments bound{from, to};
    bound.insert(bound.end(), args.begin(), args.end());
    const std::string where =
        "WHERE rowid BETWEEN ? AND ?" +
        (condition.empty() ? std::string() : " AND " + std::string(condition));
    // Rows are deleted one by one by row id. A DELETE over a range runs under a statement
    // savepoint, and FTS5 writes everything pending in both tables to a segment of its own at
    // each savepoint: a save would leave the index a segment more to merge for each range.
    auto& deleteRow = statement(deleteIndex_, "DELETE FROM search_index WHERE rowid = ?");
    // The pairs table keeps no copy of its texts: its rows are removed by naming what they hold.
    auto& deletePairs =
        statement(deletePairs_,
                  "INSERT INTO search_pairs (search_pairs, rowid, pairs) VALUES ('delete', ?, ?)");
    for (const auto& row :
         db_.query("SELECT rowid AS row, text FROM search_index " + where, bound)) {
        deleteRow.execute(row["row"]);
        deletePairs.execute(row["row"], pairText(row.string("text").value_or("")));
    }
}

void SearchIndex::removeLines(std::int64_t conversationID, const std::string& engine) {
    if (!inRange(conversationID))
        return;
    removeRange(firstRow(conversationID) + firstLineSlot, lastRow(conversationID),
                "kind = 'segment' AND engine = ?", {engine});
}

void SearchIndex::removeMeta(std::int64_t conversationID) {
    if (!inRange(conversationID))
        return;
    removeRange(firstRow(conversationID) + 1,
                firstRow(conversationID) + static_cast<std::int64_t>(std::size(metaKinds)));
}

void SearchIndex::removeConversation(std::int64_t conversationID) {
    if (!inRange(conversationID))
        return;
    removeRange(firstRow(conversationID), lastRow(conversationID));
    nextSlot_.erase(conversationID);
}

void SearchIndex::removeAll() {
    db_.execute("DELETE FROM search_index");
    db_.execute("INSERT INTO search_pairs (search_pairs) VALUES ('delete-all')");
    nextSlot_.clear();
}

void SearchIndex::compactLines(std::int64_t conversationID) {
    const std::int64_t from = firstRow(conversationID) + firstLineSlot;
    const auto rows = db_.query("SELECT text, kind, conversation_id, segment_id, engine FROM "
                                "search_index WHERE rowid BETWEEN ? AND ? ORDER BY rowid",
                                {from, lastRow(conversationID)});
    removeRange(from, lastRow(conversationID));
    std::int64_t row = from;
    for (const auto& r : rows) {
        statement(insertIndex_, "INSERT INTO search_index (rowid, text, kind, conversation_id, "
                                "segment_id, engine) VALUES (?,?,?,?,?,?)")
            .execute(
                {row, r["text"], r["kind"], r["conversation_id"], r["segment_id"], r["engine"]});
        statement(insertPairs_, "INSERT INTO search_pairs (rowid, pairs) VALUES (?, ?)")
            .execute(row, pairText(r.string("text").value_or("")));
        ++row;
    }
}

void SearchIndex::rebuildMeta(Database& db, const std::function<void(double)>& progress) {
    const auto counted = db.integers("SELECT count(*) FROM conversations");
    const double total = static_cast<double>(std::max<std::int64_t>(1, counted.front()));
    SearchIndex index(db);
    std::int64_t done = 0;
    // Read whole first: the writer's statements must not run under an open read of the table
    // it changes, and a conversation's three texts are small.
    const auto rows = db.query("SELECT id, title, summary, minutes FROM conversations WHERE id "
                               "BETWEEN 1 AND " +
                               std::to_string(maxConversationID) + " ORDER BY id");
    for (const auto& r : rows) {
        const std::int64_t cid = r.int_("id").value_or(0);
        index.removeMeta(cid);
        // As `Store::reindexMeta` writes them: each text as stored, and none for an empty one.
        for (const auto kind : metaKinds) {
            const auto text = r.string(kind);
            if (text && !text->empty())
                index.addMeta(cid, std::string(kind), *text);
        }
        if (progress && ++done % 1024 == 0)
            progress(std::min(1.0, static_cast<double>(done) / total));
    }
    if (progress)
        progress(1.0);
}

void SearchIndex::migrate(Database& db, const std::function<void(double)>& progress) {
    const auto counted = db.integers("SELECT count(*) FROM search_index");
    const double total = static_cast<double>(std::max<std::int64_t>(1, counted.front()));
    // Reading the old rows is about a third of the work; writing both tables, the rest.
    constexpr double readShare = 0.3;
    std::int64_t done = 0;
    const auto tick = [&](double from, double share) {
        if (progress && ++done % 1024 == 0)
            progress(std::min(1.0, from + share * static_cast<double>(done) / total));
    };

    // First pass, in the order the rows were written: lines take the next slot of their
    // conversation; rows of conversations that no longer exist and lines past the last slot are
    // dropped. The conversation's own id (not the row's text of it) makes the range. The old
    // titles, summaries and minutes are dropped too: a library may hold a stale row of a kind
    // beside the current one, and only the conversation's own record says which is current.
    db.exec("CREATE TEMP TABLE search_index_moved (row INTEGER PRIMARY KEY, text, kind, "
            "conversation_id, segment_id, engine)");
    auto keep = db.prepare("INSERT INTO temp.search_index_moved (row, text, kind, "
                           "conversation_id, segment_id, engine) VALUES (?,?,?,?,?,?)");
    std::unordered_map<std::int64_t, std::int64_t> nextLine;
    db.each("SELECT c.id AS cid, s.text AS text, s.kind AS kind, s.conversation_id AS "
            "conversation_id, s.segment_id AS segment_id, s.engine AS engine\n"
            "FROM search_index s CROSS JOIN conversations c ON c.id = s.conversation_id\n"
            "WHERE c.id BETWEEN 1 AND " +
                std::to_string(maxConversationID) + " ORDER BY s.rowid",
            {}, [&](const Row& r) {
                tick(0, readShare);
                const auto kind = r.string("kind");
                if (kind && std::find(std::begin(metaKinds), std::end(metaKinds), *kind) !=
                                std::end(metaKinds))
                    return;
                const std::int64_t cid = r.int_("cid").value_or(0);
                const std::int64_t slot = nextLine.try_emplace(cid, firstLineSlot).first->second++;
                if (slot >= slotCount)
                    return;
                keep.execute({firstRow(cid) + slot, r["text"], r["kind"], r["conversation_id"],
                              r["segment_id"], r["engine"]});
            });
    // The meta rows as `Store::reindexMeta` writes them: each non-empty text as stored.
    db.each("SELECT id, title, summary, minutes FROM conversations WHERE id BETWEEN 1 AND " +
                std::to_string(maxConversationID),
            {}, [&](const Row& r) {
                const std::int64_t cid = r.int_("id").value_or(0);
                for (const auto kind : metaKinds) {
                    const auto text = r.string(kind);
                    if (text && !text->empty())
                        keep.execute({firstRow(cid) + metaSlot(kind), *text, std::string(kind),
                                      cid, std::nullopt, std::nullopt});
                }
            });

    // Second pass, in row id order (the order both full-text tables take rows at their pace).
    done = 0;
    db.exec("DROP TABLE search_index;\n" + std::string(createIndexTable));
    auto insertIndex = db.prepare("INSERT INTO search_index (rowid, text, kind, conversation_id, "
                                  "segment_id, engine) VALUES (?,?,?,?,?,?)");
    auto insertPairs = db.prepare("INSERT INTO search_pairs (rowid, pairs) VALUES (?, ?)");
    db.each("SELECT row, text, kind, conversation_id, segment_id, engine FROM "
            "temp.search_index_moved ORDER BY row",
            {}, [&](const Row& r) {
                tick(readShare, 1 - readShare);
                insertIndex.execute({r["row"], r["text"], r["kind"], r["conversation_id"],
                                     r["segment_id"], r["engine"]});
                insertPairs.execute(r["row"], pairText(r.string("text").value_or("")));
            });
    db.exec("DROP TABLE temp.search_index_moved");
    if (progress)
        progress(1.0);
}

}  // namespace quillmere
