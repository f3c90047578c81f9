// Full-text search and the list filter.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "QuillmereCore/Search/SearchIndex.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {
namespace {

constexpr double secondsPerDay = 86400;

// The conversation joined with its first recording; every filtered statement names them c and r.
constexpr std::string_view conversationJoins =
    "FROM conversations c\n"
    "JOIN conversation_recordings cr ON cr.conversation_id = c.id AND cr.offset = 0\n"
    "JOIN recordings r ON r.id = cr.recording_id";

/// The term as one literal phrase of the full-text query language: a double quote inside it
/// is doubled, so no term can reach the query syntax. Terms hold no NUL (see `Store::terms`).
std::string phrase(std::string_view term) {
    std::string out = "\"";
    for (char c : term) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

/// A LIKE pattern that finds the term literally anywhere: "\", "%" and "_" are escaped with "\".
std::string containsPattern(std::string_view term) {
    std::string out = "%";
    for (char c : term) {
        if (c == '\\' || c == '%' || c == '_')
            out += '\\';
        out += c;
    }
    return out + "%";
}

/// A list of ids as one JSON array text, bound as a single argument and read back in SQL with
/// json_each: any number of ids in one statement, without building placeholders.
std::string idArray(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i)
            out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

/// The columns of one matching row that a hit is made of, as stored, read by position:
/// kind, conversation_id, segment_id, engine, text, start, end (the segment's times).
struct HitRow {
    static constexpr std::size_t columns = 7;
    SQLValue kind, conversationID, segmentID, engine, text, start, end;

    /// The row whose columns stand at `values[first]` and after, in the order above.
    static HitRow at(std::vector<SQLValue>& values, std::size_t first) {
        return {std::move(values[first]),     std::move(values[first + 1]),
                std::move(values[first + 2]), std::move(values[first + 3]),
                std::move(values[first + 4]), std::move(values[first + 5]),
                std::move(values[first + 6])};
    }
};

/// One row found for a term: a full-text row still to be read by its row id, or a row already
/// read whole (the scans of short terms deliver their rows complete).
struct Found {
    std::int64_t indexRow = 0;
    std::optional<HitRow> row;
};

/// The rows a term found, per conversation, in the order the database delivered them.
using FoundByConversation = std::map<std::int64_t, std::vector<Found>>;

/// What one term found. In a library whose full-text rows stand at row ids derived from their
/// conversations, the index gives row ids alone (ascending, the conversation read from each);
/// scans, and the index of a library not yet migrated, give rows by conversation.
struct TermHits {
    std::vector<std::int64_t> rows;
    /// False for a term found in more rows than a search reads whole: its rows are looked up
    /// per conversation (`probeSQL` with `query`), only for the conversations a result needs.
    /// `rows` then keeps what the first read found of the conversations it read to the end,
    /// those below `probedFrom`; they need no look-up.
    bool complete = true;
    std::string probeSQL;
    std::int64_t probedFrom = 0;
    std::string query;
    /// Rows of the pairs index, put in the order the plain-table scan would give them, so that
    /// a short term finds exactly what the scan found.
    bool scanOrder = false;
    std::optional<FoundByConversation> found;

    /// The term's index rows of one conversation.
    std::pair<std::vector<std::int64_t>::const_iterator, std::vector<std::int64_t>::const_iterator>
    rowsOf(std::int64_t id) const {
        if (id < 1 || id > SearchIndex::maxConversationID)
            return {rows.end(), rows.end()};
        const auto from = std::lower_bound(rows.begin(), rows.end(), SearchIndex::firstRow(id));
        return {from, std::upper_bound(from, rows.end(), SearchIndex::lastRow(id))};
    }

    bool contains(std::int64_t id) const {
        if (found)
            return found->contains(id);
        const auto [from, to] = rowsOf(id);
        return from != to;
    }

    /// The conversations the term matches in, ascending.
    std::vector<std::int64_t> conversations() const {
        std::vector<std::int64_t> out;
        if (found) {
            for (const auto& [id, rowsFound] : *found)
                out.push_back(id);
            return out;
        }
        for (const auto row : rows) {
            const auto id = SearchIndex::conversationOf(row);
            if (out.empty() || out.back() != id)
                out.push_back(id);
        }
        return out;
    }
};

/// Every full-text row of a term of three characters or more, by conversation, in a library not
/// yet migrated (opened read-only): the conversation ids are read from the rows.
FoundByConversation indexMatches(Database& db, const std::string& term) {
    FoundByConversation out;
    const Argument match(phrase(term));
    for (const auto& row : db.query("SELECT rowid AS row, conversation_id AS conversation_id "
                                    "FROM search_index WHERE search_index MATCH ?",
                                    Arguments{match})) {
        const auto id = row.int_("conversation_id");
        const auto indexRow = row.int_("row");
        if (id && indexRow)
            out[*id].push_back(Found{*indexRow, std::nullopt});
    }
    return out;
}

/// Terms under three characters are out of the trigram index's reach; they are matched with LIKE
/// over the plain tables (LIKE on the full-text table itself misses short Japanese terms).
FoundByConversation shortMatches(Database& db, const std::string& term,
                                 const SearchFilter& filter) {
    auto [where, filterArgs] = Store::filterClause(filter);
    const std::string w = where + " AND ";
    const Argument pattern(containsPattern(term));
    std::string sql =
        "SELECT 'segment' AS kind, g.conversation_id AS conversation_id, g.id AS segment_id, "
        "g.engine AS engine,\n"
        "g.text AS text, g.start AS start, g.end AS end\n" +
        std::string(conversationJoins) + " JOIN segments g ON g.conversation_id = c.id" + w +
        "g.text LIKE ? ESCAPE '\\'";
    for (const char* column : {"title", "summary", "minutes"}) {
        sql += std::string(" UNION ALL SELECT '") + column +
               "' AS kind, c.id AS conversation_id, NULL AS segment_id, NULL AS engine,\n"
               "c." +
               column + " AS text, NULL AS start, NULL AS end\n" + std::string(conversationJoins) +
               w + "c." + column + " LIKE ? ESCAPE '\\'";
    }
    sql += " LIMIT 20000";
    Arguments args;
    args.reserve(4 * (filterArgs.size() + 1));
    for (int i = 0; i < 4; ++i) {
        for (const auto& a : filterArgs)
            args.emplace_back(a);
        args.emplace_back(pattern);
    }
    FoundByConversation out;
    db.eachValues(sql, args, [&](std::vector<SQLValue>& row) {
        if (const auto id = Row::intOf(row[1]))
            out[*id].push_back(Found{0, HitRow::at(row, 0)});
    });
    return out;
}

/// The conversations among `ids` that pass the filter, newest first (equal starts by id), at
/// most `limit` of them: the database sorts and cuts, so only the result is ever loaded.
std::vector<Conversation> pickConversations(Database& db, const std::vector<std::int64_t>& ids,
                                            const SearchFilter& filter, std::size_t limit) {
    auto [where, filterArgs] = Store::filterClause(filter);
    Arguments args(filterArgs.begin(), filterArgs.end());
    args.emplace_back(idArray(ids));
    args.emplace_back(static_cast<std::int64_t>(limit));
    const std::string sql = std::string(Conversation::rowQuery) + where +
                            " AND c.id IN (SELECT value FROM json_each(?))"
                            " ORDER BY c.started_at DESC, c.id LIMIT ?";
    std::vector<Conversation> out;
    for (const auto& row : db.query(sql, args))
        out.push_back(Conversation::fromRow(row));
    return out;
}

/// The hit rows of a search, by the row id of the full-text row they were read from.
using HitRows = std::map<std::int64_t, HitRow>;

/// The full-text rows with the given row ids, each with its segment's times, by row id.
HitRows indexRows(Database& db, const std::vector<std::int64_t>& rowIDs) {
    HitRows out;
    if (rowIDs.empty())
        return out;
    db.eachValues("SELECT j.value AS row, s.kind AS kind, s.conversation_id AS conversation_id,\n"
                  "       s.segment_id AS segment_id, s.engine AS engine, s.text AS text,\n"
                  "       g.start AS start, g.end AS end\n"
                  "FROM json_each(?) j CROSS JOIN search_index s ON s.rowid = j.value\n"
                  "LEFT JOIN segments g ON g.id = s.segment_id",
                  Arguments{Argument(idArray(rowIDs))}, [&](std::vector<SQLValue>& row) {
                      if (const auto id = Row::intOf(row[0]))
                          out.emplace(*id, HitRow::at(row, 1));
                  });
    return out;
}

/// Of the full-text rows with the given row ids (a library whose row ids are derived from their
/// conversations), only those that can give one of the first `hitsPerConversation` hits of their
/// conversation, with the same columns as `indexRows`, by row id.
///
/// Lines merge into one hit only when they start less than 1.5 seconds apart. So a conversation's
/// lines, sorted by start and cut wherever two neighbours are 1.5 seconds or more apart, fall into
/// runs that share no hit, and every run gives at least one. The earliest `hitsPerConversation`
/// hits therefore all come from the earliest `hitsPerConversation` runs, and come out of them
/// exactly as from all lines: only those runs are read whole, with the title, summary and
/// minutes rows; the other lines are read for their start alone.
///
/// The rows are read from the index's content table, where the full-text table keeps each row's
/// columns (c0 … c4 in the order the table declares them) under its row id, joined like any other
/// table instead of through the full-text table one row at a time.
void readEarliestHitRows(Database& db, const std::vector<std::int64_t>& rowIDs,
                         std::size_t hitsPerConversation, HitRows& out) {
    // First the start of every line row alone; rows that never merge with lines (title,
    // summary and minutes, and rows without a segment) give none and are always read.
    struct Line {
        std::int64_t conversation, row;
        double start;
    };
    std::vector<Line> lines;
    std::vector<std::int64_t> wanted;
    lines.reserve(rowIDs.size());
    db.eachValues(
        "SELECT j.value AS row,\n"
        "       CASE WHEN s.c1 IN ('title', 'summary', 'minutes') OR s.c3 IS NULL THEN NULL\n"
        "            ELSE coalesce(g.start, 0.0) END AS start\n"
        "FROM json_each(?) j CROSS JOIN search_index_content s ON s.id = j.value\n"
        "LEFT JOIN segments g ON g.id = s.c3",
        Arguments{Argument(idArray(rowIDs))}, [&](std::vector<SQLValue>& row) {
            const auto id = Row::intOf(row[0]);
            if (!id)
                return;
            if (row[1].isNull())
                wanted.push_back(*id);
            else
                lines.push_back(
                    {SearchIndex::conversationOf(*id), *id, Row::doubleOf(row[1]).value_or(0)});
        });
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        if (a.conversation != b.conversation)
            return a.conversation < b.conversation;
        // Starts that are not numbers go last; their conversation is read whole below.
        const bool nanA = std::isnan(a.start), nanB = std::isnan(b.start);
        if (nanA != nanB)
            return nanB;
        if (!nanA && a.start != b.start)
            return a.start < b.start;
        return a.row < b.row;
    });
    for (std::size_t from = 0; from < lines.size();) {
        std::size_t to = from;
        bool number = true;
        for (; to < lines.size() && lines[to].conversation == lines[from].conversation; ++to)
            number = number && !std::isnan(lines[to].start);
        std::size_t run = 0;
        for (std::size_t i = from; i < to; ++i) {
            if (i == from || !number || lines[i].start - lines[i - 1].start >= 1.5)
                ++run;
            if (!number || run <= hitsPerConversation)
                wanted.push_back(lines[i].row);
        }
        from = to;
    }
    std::sort(wanted.begin(), wanted.end());

    db.eachValues("SELECT j.value AS row, s.c1 AS kind, s.c2 AS conversation_id,\n"
                  "       s.c3 AS segment_id, s.c4 AS engine, s.c0 AS text, g.start AS start,\n"
                  "       g.end AS end\n"
                  "FROM json_each(?) j CROSS JOIN search_index_content s ON s.id = j.value\n"
                  "LEFT JOIN segments g ON g.id = s.c3",
                  Arguments{Argument(idArray(wanted))}, [&](std::vector<SQLValue>& row) {
                      if (const auto id = Row::intOf(row[0]))
                          out.emplace(*id, HitRow::at(row, 1));
                  });
}

HitRows earliestHitRows(Database& db, const std::vector<std::int64_t>& rowIDs,
                        std::size_t hitsPerConversation) {
    // A few conversations at a time (whole ones, about 1,000 rows), so that the pages the
    // starts were read from are still in the database's cache when the rows are read whole.
    constexpr std::size_t batch = 1000;
    HitRows out;
    for (auto from = rowIDs.begin(); from != rowIDs.end();) {
        auto to = from + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                             batch, static_cast<std::size_t>(rowIDs.end() - from)));
        // Up to the end of the last conversation begun.
        const auto conversation = SearchIndex::conversationOf(*(to - 1));
        to = std::upper_bound(to, rowIDs.end(), SearchIndex::lastRow(conversation));
        readEarliestHitRows(db, std::vector<std::int64_t>(from, to), hitsPerConversation, out);
        from = to;
    }
    return out;
}

/// `neighbors` for many segments in one statement; segments that no longer exist are left out.
std::map<std::int64_t, Store::Neighbors> neighborsOf(Database& db,
                                                     const std::vector<std::int64_t>& segmentIDs) {
    std::map<std::int64_t, Store::Neighbors> out;
    if (segmentIDs.empty())
        return out;
    // "start <= ?" repeats what the OR implies, so that the index on (conversation, engine,
    // start) narrows the walk to one side of the line.
    db.eachValues(
        "SELECT g.id AS id,\n"
        " (SELECT b.text FROM segments b WHERE b.conversation_id = g.conversation_id AND\n"
        "  b.engine = g.engine AND b.start <= g.start AND\n"
        "  (b.start < g.start OR (b.start = g.start AND b.id < g.id))\n"
        "  ORDER BY b.start DESC, b.id DESC LIMIT 1) AS before,\n"
        " (SELECT a.text FROM segments a WHERE a.conversation_id = g.conversation_id AND\n"
        "  a.engine = g.engine AND a.start >= g.start AND\n"
        "  (a.start > g.start OR (a.start = g.start AND a.id > g.id))\n"
        "  ORDER BY a.start, a.id LIMIT 1) AS after\n"
        "FROM json_each(?) j CROSS JOIN segments g ON g.id = j.value",
        Arguments{Argument(idArray(segmentIDs))}, [&](std::vector<SQLValue>& row) {
            if (const auto id = Row::intOf(row[0]))
                out[*id] = Store::Neighbors{Row::stringOf(row[1]), Row::stringOf(row[2])};
        });
    return out;
}

/// The hits of one conversation from its rows in the order found: title, summary and minutes
/// (the first row of each kind), then the segment hits merged per moment, earliest first, at
/// most `limit`. Context is added afterwards, for all conversations at once.
std::vector<SearchHit> mergeHits(const std::vector<const HitRow*>& rows, std::size_t limit) {
    std::optional<SearchHit> title, summary, minutes;
    std::vector<SearchHit> segments;
    std::set<std::int64_t> seen;
    for (const HitRow* row : rows) {
        auto kind =
            fromRaw<HitKind>(Row::stringOf(row->kind).value_or("")).value_or(HitKind::segment);
        if (kind != HitKind::segment) {
            auto& slot = kind == HitKind::title     ? title
                         : kind == HitKind::summary ? summary
                                                    : minutes;
            if (!slot) {
                slot = SearchHit();
                slot->kind = kind;
                slot->text = Row::stringOf(row->text).value_or("");
            }
            continue;
        }
        auto segmentID = Row::intOf(row->segmentID);
        if (!segmentID || !seen.insert(*segmentID).second)
            continue;
        double start = Row::doubleOf(row->start).value_or(0);
        std::string engine = Row::stringOf(row->engine).value_or("");
        // Lines of several engines within 1.5 seconds of each other are one moment of speech.
        auto near = std::find_if(segments.begin(), segments.end(), [&](const SearchHit& h) {
            return std::abs(h.start.value_or(0) - start) < 1.5;
        });
        if (near != segments.end()) {
            if (std::find(near->engines.begin(), near->engines.end(), engine) ==
                near->engines.end())
                near->engines.push_back(engine);
            continue;
        }
        SearchHit hit;
        hit.kind = HitKind::segment;
        hit.segmentID = segmentID;
        hit.engines = {engine};
        hit.start = start;
        hit.end = Row::doubleOf(row->end);
        hit.text = Row::stringOf(row->text).value_or("");
        segments.push_back(std::move(hit));
    }
    std::stable_sort(segments.begin(), segments.end(), [](const SearchHit& a, const SearchHit& b) {
        return a.start.value_or(0) < b.start.value_or(0);
    });
    if (segments.size() > limit)
        segments.resize(limit);
    std::vector<SearchHit> out;
    for (auto* meta : {&title, &summary, &minutes})
        if (*meta)
            out.push_back(std::move(**meta));
    out.insert(out.end(), std::make_move_iterator(segments.begin()),
               std::make_move_iterator(segments.end()));
    return out;
}

/// The index matches of the terms do not depend on the filter, so a search over several
/// windows looks each of them up once. Terms of three characters or more are found in the
/// trigram index, terms of exactly two characters in the pairs index; the others (one
/// character) are scanned for, window by window.
class TermMatches {
public:
    TermMatches(Database& db, const std::vector<std::string>& terms, std::size_t maxRows)
        : terms_(terms) {
        const bool derived = SearchIndex::derivedRowIDs(db);
        for (const auto& term : terms) {
            if (indexed_.contains(term))
                continue;
            TermHits hits;
            std::string table;
            if (text::graphemeCount(term) >= 3) {
                if (!derived) {
                    hits.found = indexMatches(db, term);
                    indexed_.emplace(term, std::move(hits));
                    continue;
                }
                table = "search_index";
                hits.query = phrase(term);
            } else if (const auto query = SearchIndex::pairQuery(term); query && derived) {
                table = "search_pairs";
                hits.query = *query;
                hits.scanOrder = true;
            } else {
                continue;
            }
            const std::string match = "SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?";
            hits.rows = db.integers(match + " ORDER BY rowid LIMIT ?",
                                    {hits.query, static_cast<std::int64_t>(maxRows) + 1});
            if (hits.rows.size() > maxRows) {
                // The conversation of the last row read may have more rows past it.
                hits.probedFrom = SearchIndex::conversationOf(hits.rows.back());
                hits.rows.erase(std::lower_bound(hits.rows.begin(), hits.rows.end(),
                                                 SearchIndex::firstRow(hits.probedFrom)),
                                hits.rows.end());
                hits.complete = false;
                hits.probeSQL = match + " AND rowid BETWEEN ? AND ? ORDER BY rowid";
            }
            indexed_.emplace(term, std::move(hits));
        }
    }

    /// Per term, in the order of the terms, what it found within the filter. Indexed terms give
    /// their matches in every conversation; the filter applies when conversations are picked.
    std::vector<const TermHits*> find(Database& db, const SearchFilter& filter,
                                      std::vector<TermHits>& shortFound) {
        std::vector<const TermHits*> out;
        shortFound.clear();
        shortFound.reserve(terms_.size());
        for (const auto& term : terms_) {
            if (auto it = indexed_.find(term); it != indexed_.end()) {
                out.push_back(&it->second);
            } else {
                shortFound.emplace_back().found = shortMatches(db, term, filter);
                out.push_back(&shortFound.back());
            }
        }
        return out;
    }

    /// Keeps of `ids` those that may start inside the filter's time bounds. The windows of a
    /// short term's search all ask about the same candidates, so each candidate's start is
    /// read once per search; the filter itself is still applied when conversations are picked,
    /// and a start that is not a REAL value keeps its conversation for the database to judge.
    void keepStartingWithin(Database& db, const SearchFilter& filter,
                            std::vector<std::int64_t>& ids) {
        if (!filter.from && !filter.to)
            return;
        std::vector<std::int64_t> unread;
        for (const auto id : ids)
            if (!starts_.contains(id))
                unread.push_back(id);
        if (!unread.empty()) {
            for (const auto id : unread)
                starts_.emplace(id, std::nullopt);
            db.eachValues("SELECT c.id, c.started_at FROM json_each(?) j\n"
                          "CROSS JOIN conversations c ON c.id = j.value",
                          Arguments{Argument(idArray(unread))}, [&](std::vector<SQLValue>& row) {
                              const auto id = Row::intOf(row[0]);
                              if (!id)
                                  return;
                              // The column holds REAL values; anything else is left to
                              // the database.
                              std::optional<double> start;
                              if (const auto real = row[1].doubleValue())
                                  start = *real;
                              starts_[*id] = start;
                          });
        }
        std::erase_if(ids, [&](std::int64_t id) {
            const auto& start = starts_.at(id);
            return start && ((filter.from && !(*start >= filter.from->secondsSince1970)) ||
                             (filter.to && !(*start < filter.to->secondsSince1970)));
        });
    }

    /// `pickConversations` over candidates whose starts `keepStartingWithin` has read: they are
    /// picked newest first in groups, the first as large as the result and each next one twice
    /// the last, until the result is full, so that a long list of candidates (a rare term in a
    /// large library) is not sought whole for the few the result shows. The groups follow the
    /// database's own order (start, newest first, then id), so the result is the same.
    std::vector<Conversation> pickNewest(Database& db, std::vector<std::int64_t> ids,
                                         const SearchFilter& filter, std::size_t limit) {
        const bool allRead = std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) {
            const auto it = starts_.find(id);
            return it != starts_.end() && it->second;
        });
        if (!allRead || ids.size() <= limit)
            return pickConversations(db, ids, filter, limit);
        std::sort(ids.begin(), ids.end(), [&](std::int64_t a, std::int64_t b) {
            const double sa = *starts_.at(a), sb = *starts_.at(b);
            return sa != sb ? sa > sb : a < b;
        });
        std::vector<Conversation> out;
        std::size_t group = std::max<std::size_t>(limit, 1);
        for (auto from = ids.begin(); from != ids.end() && out.size() < limit;) {
            const auto to =
                from + static_cast<std::ptrdiff_t>(std::min<std::size_t>(group, ids.end() - from));
            auto picked = pickConversations(db, std::vector<std::int64_t>(from, to), filter,
                                            limit - out.size());
            out.insert(out.end(), std::make_move_iterator(picked.begin()),
                       std::make_move_iterator(picked.end()));
            from = to;
            group *= 2;
        }
        return out;
    }

private:
    const std::vector<std::string>& terms_;
    std::map<std::string, TermHits> indexed_;
    /// The start of each candidate conversation read so far (none when it cannot be judged).
    std::unordered_map<std::int64_t, std::optional<double>> starts_;
};

/// The scan's order of a conversation's rows: lines by engine, start and id (the order of the
/// lines' index), then title, summary and minutes.
bool scanBefore(const HitRow* a, const HitRow* b) {
    auto rank = [](const HitRow* row) {
        const auto kind = Row::stringOf(row->kind).value_or("");
        return kind == "title" ? 1 : kind == "summary" ? 2 : kind == "minutes" ? 3 : 0;
    };
    const int ra = rank(a), rb = rank(b);
    if (ra != rb)
        return ra < rb;
    if (ra != 0)
        return false;
    const auto ea = Row::stringOf(a->engine), eb = Row::stringOf(b->engine);
    if (ea != eb)
        return ea < eb;
    const auto sa = Row::doubleOf(a->start), sb = Row::doubleOf(b->start);
    if (sa != sb)
        return sa < sb;
    return Row::intOf(a->segmentID) < Row::intOf(b->segmentID);
}

std::vector<ConversationResult> searchOnce(Store& store, TermMatches& matches,
                                           const SearchFilter& filter, std::size_t limit,
                                           std::size_t hitsPerConversation, bool context) {
    std::vector<TermHits> shortFound;
    const auto perTerm = matches.find(store.db, filter, shortFound);
    // A conversation is a result when every term matches somewhere in it: the sets of the
    // terms meet before any row is read.
    std::vector<const TermHits*> known, probed;
    for (const auto* term : perTerm)
        (term->complete ? known : probed).push_back(term);
    std::vector<std::int64_t> ids;
    if (!known.empty())
        for (const auto id : known.front()->conversations())
            if (std::all_of(known.begin() + 1, known.end(),
                            [id](const TermHits* t) { return t->contains(id); }))
                ids.push_back(id);
    if (!known.empty())
        matches.keepStartingWithin(store.db, filter, ids);
    if ((!known.empty() && ids.empty()) || limit == 0)
        return {};

    // Terms in too many rows to read whole are looked up in the candidates' row ranges, newest
    // candidate first, until the result is complete.
    std::map<const TermHits*, std::map<std::int64_t, std::vector<std::int64_t>>> probedRows;
    if (!probed.empty()) {
        auto [where, filterArgs] = Store::filterClause(filter);
        Arguments args(filterArgs.begin(), filterArgs.end());
        std::string sql = "SELECT c.id AS id " + std::string(conversationJoins) + where;
        // Without a term read whole, every conversation in the filter is a candidate. Those
        // are walked newest first along the index on start times, and only as many as the
        // first groups need are read; the rest are read should those run out.
        std::optional<std::int64_t> first;
        if (!known.empty()) {
            sql += " AND c.id IN (SELECT value FROM json_each(?))";
            const Argument idList(idArray(ids));
            args.push_back(idList);
        } else {
            sql.replace(sql.find("FROM conversations c\n"),
                        std::string_view("FROM conversations c").size(),
                        "FROM conversations c INDEXED BY conversations_started");
            first = static_cast<std::int64_t>(std::min<std::size_t>(limit, 1 << 20)) * 4 + 64;
        }
        sql += " ORDER BY c.started_at DESC, c.id";
        Arguments firstArgs = args;
        if (first)
            firstArgs.emplace_back(*first);
        auto candidates = store.db.integers(first ? sql + " LIMIT ?" : sql, firstArgs);
        bool allCandidates = !first || static_cast<std::int64_t>(candidates.size()) < *first;
        // Candidates go in groups, each looked up with one statement per term over the row
        // range from the group's lowest to its highest id. After the first group, the next is
        // as large as the share that passed so far says the missing results need (with a
        // quarter to spare), at least 16 and at most twice the last.
        ids.clear();
        std::size_t group = std::max<std::size_t>(limit, 16);
        std::size_t tried = 0, passed = 0;
        for (std::size_t at = 0; ids.size() < limit;) {
            if (at == candidates.size()) {
                // The candidates read first ran out: read them all (the same order, so the
                // ones already looked at come first) and go on.
                if (allCandidates)
                    break;
                candidates = store.db.integers(sql, args);
                allCandidates = true;
                continue;
            }
            std::vector<std::int64_t> members;
            for (; at < candidates.size() && members.size() < group; ++at)
                if (candidates[at] >= 1 && candidates[at] <= SearchIndex::maxConversationID)
                    members.push_back(candidates[at]);
            if (members.empty())
                continue;
            tried += members.size();
            std::set<std::int64_t> alive(members.begin(), members.end());
            for (const auto* term : probed) {
                std::set<std::int64_t> found;
                auto& byConversation = probedRows[term];
                auto take = [&](std::int64_t row) {
                    const auto id = SearchIndex::conversationOf(row);
                    if (alive.contains(id)) {
                        found.insert(id);
                        byConversation[id].push_back(row);
                    }
                };
                // The conversations the first read covered, from its rows; the others, from
                // one look-up over their range.
                const auto uncovered = alive.lower_bound(term->probedFrom);
                if (uncovered != alive.begin())
                    std::for_each(term->rows.begin(),
                                  std::upper_bound(term->rows.begin(), term->rows.end(),
                                                   SearchIndex::lastRow(*std::prev(uncovered))),
                                  take);
                if (uncovered != alive.end())
                    for (const auto row : store.db.integers(
                             term->probeSQL, {term->query, SearchIndex::firstRow(*uncovered),
                                              SearchIndex::lastRow(*alive.rbegin())}))
                        take(row);
                alive = std::move(found);
                if (alive.empty())
                    break;
            }
            for (const auto id : members)
                if (alive.contains(id) && ids.size() < limit)
                    ids.push_back(id);
            passed += alive.size();
            const std::size_t missing = limit - ids.size();
            if (passed == 0) {
                group *= 2;
            } else {
                const double needed = static_cast<double>(missing) * static_cast<double>(tried) /
                                      static_cast<double>(passed);
                group = std::clamp(static_cast<std::size_t>(needed * 1.25) + 1, std::size_t{16},
                                   group * 2);
            }
        }
        if (ids.empty())
            return {};
    }
    auto conversations = matches.pickNewest(store.db, ids, filter, limit);

    std::vector<std::int64_t> indexRowIDs;
    for (const auto& c : conversations)
        for (const auto* term : perTerm) {
            if (term->found) {
                for (const auto& f : term->found->at(c.id))
                    if (!f.row)
                        indexRowIDs.push_back(f.indexRow);
            } else if (!term->complete) {
                const auto& rows = probedRows[term][c.id];
                indexRowIDs.insert(indexRowIDs.end(), rows.begin(), rows.end());
            } else {
                const auto [from, to] = term->rowsOf(c.id);
                indexRowIDs.insert(indexRowIDs.end(), from, to);
            }
        }
    std::sort(indexRowIDs.begin(), indexRowIDs.end());
    indexRowIDs.erase(std::unique(indexRowIDs.begin(), indexRowIDs.end()), indexRowIDs.end());
    // Rows found whole by a scan, or in a library not yet migrated, are merged as they are;
    // otherwise only the rows that can give a shown hit are read.
    const bool onlyIndexRows = std::none_of(perTerm.begin(), perTerm.end(),
                                            [](const TermHits* t) { return t->found.has_value(); });
    const auto rowsByID = onlyIndexRows
                              ? earliestHitRows(store.db, indexRowIDs, hitsPerConversation)
                              : indexRows(store.db, indexRowIDs);

    std::vector<ConversationResult> out;
    out.reserve(conversations.size());
    for (auto& c : conversations) {
        // The rows of each term in the order found, the terms in query order.
        std::vector<const HitRow*> rows;
        auto addIndexRow = [&](std::int64_t id) {
            // A row deleted since it matched is simply missing.
            if (auto it = rowsByID.find(id); it != rowsByID.end())
                rows.push_back(&it->second);
        };
        for (const auto* term : perTerm) {
            const auto termStart = rows.size();
            if (term->found) {
                for (const auto& f : term->found->at(c.id)) {
                    if (f.row)
                        rows.push_back(&*f.row);
                    else
                        addIndexRow(f.indexRow);
                }
            } else if (!term->complete) {
                const auto& probedOfTerm = probedRows[term][c.id];
                std::for_each(probedOfTerm.begin(), probedOfTerm.end(), addIndexRow);
            } else {
                const auto [from, to] = term->rowsOf(c.id);
                std::for_each(from, to, addIndexRow);
            }
            if (term->scanOrder)
                std::stable_sort(rows.begin() + static_cast<std::ptrdiff_t>(termStart), rows.end(),
                                 scanBefore);
        }
        auto hits = mergeHits(rows, hitsPerConversation);
        out.push_back(ConversationResult{std::move(c), std::move(hits)});
    }

    if (context) {
        std::vector<std::int64_t> segmentIDs;
        for (const auto& result : out)
            for (const auto& hit : result.hits)
                if (hit.kind == HitKind::segment && hit.segmentID)
                    segmentIDs.push_back(*hit.segmentID);
        std::sort(segmentIDs.begin(), segmentIDs.end());
        segmentIDs.erase(std::unique(segmentIDs.begin(), segmentIDs.end()), segmentIDs.end());
        const auto neighbors = neighborsOf(store.db, segmentIDs);
        for (auto& result : out)
            for (auto& hit : result.hits)
                if (hit.kind == HitKind::segment && hit.segmentID)
                    if (auto it = neighbors.find(*hit.segmentID); it != neighbors.end()) {
                        hit.before = it->second.before;
                        hit.after = it->second.after;
                    }
    }
    return out;
}

}  // namespace

std::pair<std::string, Arguments> Store::filterClause(const SearchFilter& filter) {
    std::vector<std::string> conditions{"c.trashed_at IS NULL"};
    Arguments args;
    if (filter.from) {
        conditions.push_back("c.started_at >= ?");
        args.emplace_back(filter.from->secondsSince1970);
    }
    if (filter.to) {
        conditions.push_back("c.started_at < ?");
        args.emplace_back(filter.to->secondsSince1970);
    }
    // An explicit "nothing passes": no bound value can stand for "no source", since any text
    // might be some recording's source.
    if (filter.matchesNothing)
        conditions.push_back("0 = 1");
    if (!filter.sources.empty()) {
        conditions.push_back("r.source IN (" + Database::placeholders(filter.sources.size()) + ")");
        // A set is already in ascending text order.
        for (const auto& s : filter.sources) {
            const Argument source(s);
            args.push_back(source);
        }
    }
    if (!filter.kinds.empty()) {
        std::set<std::string> raws;
        for (auto k : filter.kinds)
            raws.insert(std::string(toRaw(k)));
        conditions.push_back("c.kind IN (" + Database::placeholders(raws.size()) + ")");
        for (const auto& k : raws) {
            const Argument kind(k);
            args.push_back(kind);
        }
    }
    std::string where = " WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i)
        where += (i ? " AND " : "") + conditions[i];
    return {where, args};
}

std::vector<std::string> Store::terms(std::string_view query) {
    // SQLite reads a text only up to a NUL in LIKE and in the full-text query language, so a
    // term holding one would ask each search something different: the term ends at its NUL.
    std::vector<std::string> out;
    for (auto& term : text::splitWhitespace(query)) {
        term.resize(std::min(term.size(), term.find('\0')));
        if (!term.empty())
            out.push_back(std::move(term));
    }
    return out;
}

std::vector<ConversationResult> Store::search(std::string_view query, const SearchFilter& filter,
                                              std::int64_t limit, std::int64_t hitsPerConversation,
                                              bool context) {
    auto words = terms(query);
    if (words.empty())
        return {};
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
    const auto hits = static_cast<std::size_t>(std::max<std::int64_t>(hitsPerConversation, 0));
    bool allLong = std::all_of(words.begin(), words.end(),
                               [](const std::string& t) { return text::graphemeCount(t) >= 3; });
    TermMatches matches(
        db, words, static_cast<std::size_t>(std::max<std::int64_t>(searchRowsReadWhole.load(), 0)));
    if (allLong)
        return searchOnce(*this, matches, filter, wanted, hits, context);

    auto latestRows = db.query("SELECT MAX(started_at) AS t FROM conversations");
    std::optional<double> latest;
    if (!latestRows.empty())
        latest = latestRows.front().double_("t");
    if (!latest)
        return searchOnce(*this, matches, filter, wanted, hits, context);

    // A short term scans, so look at recent conversations first and stop once there are enough;
    // the windows are disjoint and stay inside the filter, so the list stays newest first.
    std::vector<ConversationResult> results;
    std::optional<Date> upper = filter.to;
    for (std::optional<int> days : {std::optional<int>(14), std::optional<int>(90),
                                    std::optional<int>(365), std::optional<int>()}) {
        SearchFilter f = filter;
        f.to = upper;
        if (days) {
            Date cutoff(*latest - *days * secondsPerDay);
            f.from = filter.from ? std::max(*filter.from, cutoff) : cutoff;
        } else {
            f.from = filter.from;
        }
        ++searchWindowsRun;
        auto found =
            searchOnce(*this, matches, f, wanted - std::min(wanted, results.size()), hits, context);
        results.insert(results.end(), std::make_move_iterator(found.begin()),
                       std::make_move_iterator(found.end()));
        if (results.size() >= wanted)
            break;
        if (f.from == filter.from)
            break;
        upper = filter.to ? std::min(*f.from, *filter.to) : *f.from;
    }
    return results;
}

Store::Neighbors Store::neighbors(std::int64_t segmentID) {
    auto rows =
        db.query("SELECT conversation_id, engine, start FROM segments WHERE id = ?", {segmentID});
    if (rows.empty())
        return {};
    auto conversation = rows.front().int_("conversation_id");
    auto engine = rows.front().string("engine");
    auto start = rows.front().double_("start");
    if (!conversation || !engine || !start)
        return {};
    Arguments args{*conversation, *engine, *start, *start, segmentID};
    auto firstText = [&](const char* sql) -> std::optional<std::string> {
        auto found = db.query(sql, args);
        if (found.empty())
            return std::nullopt;
        return found.front().string("text");
    };
    Neighbors n;
    n.before = firstText("SELECT text FROM segments WHERE conversation_id = ? AND engine = ? AND "
                         "(start < ? OR (start = ? AND id < ?))\n"
                         "ORDER BY start DESC, id DESC LIMIT 1");
    n.after = firstText("SELECT text FROM segments WHERE conversation_id = ? AND engine = ? AND "
                        "(start > ? OR (start = ? AND id > ?))\n"
                        "ORDER BY start, id LIMIT 1");
    return n;
}

}  // namespace quillmere
