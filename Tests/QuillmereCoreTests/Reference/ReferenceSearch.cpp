// The search as it first stood: every matching row is read and built, every conversation found
// is loaded, and the neighbouring lines are read three statements per hit. Kept as the reference
// the faster search must agree with.

#include "ReferenceSearch.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <set>

#include "QuillmereCore/Text/Text.hpp"

namespace quillmere::testing {
namespace {

constexpr double secondsPerDay = 86400;
// Bounds the placeholders in one IN list, since SQLite limits how many a statement may bind.
constexpr std::size_t idGroupSize = 500;

// Inner joins, so a conversation without a recording at offset 0 is not found. The aliases c, cr
// and r match those in hitRows, because the same filter text is appended to both queries.
constexpr std::string_view conversationJoins =
    "FROM conversations c\n"
    "JOIN conversation_recordings cr ON cr.conversation_id = c.id AND cr.offset = 0\n"
    "JOIN recordings r ON r.id = cr.recording_id";

/// The term as one literal phrase of the full-text query language: a double quote inside it
/// is doubled, so no term can reach the query syntax.
std::string phrase(std::string_view term) {
    // The term a"b comes out as "a""b".
    std::string out = "\"";
    for (char c : term) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

// Finds one term through the full-text index. The rows have the same column names as those of
// shortHitRows, so mergeHits can read either kind.
std::vector<Row> hitRows(Database& db, const std::string& term, const SearchFilter& filter) {
    // The clause has to open with the seven characters " WHERE " and hold at least one condition:
    // those seven are replaced by the MATCH test, which ends in AND.
    auto [where, filterArgs] = Store::filterClause(filter);
    where.replace(0, 7, " WHERE search_index MATCH ? AND ");
    Arguments args;
    args.reserve(filterArgs.size() + 1);
    // The match argument goes in first because its placeholder now stands before those of the
    // filter. Arguments bind by position, so another order would compare the wrong values.
    const Argument match(phrase(term));
    args.push_back(match);
    for (const auto& a : filterArgs)
        args.emplace_back(a);
    // The LEFT JOIN keeps index rows that belong to no segment, such as titles, with NULL start
    // and end; an inner join would drop them.
    std::string sql =
        "SELECT search_index.kind AS kind, search_index.conversation_id AS conversation_id,\n"
        "       search_index.segment_id AS segment_id, search_index.engine AS engine, "
        "search_index.text AS text,\n"
        "       g.start AS start, g.end AS end\n"
        "FROM search_index\n"
        "JOIN conversations c ON c.id = search_index.conversation_id\n"
        "JOIN conversation_recordings cr ON cr.conversation_id = c.id AND cr.offset = 0\n"
        "JOIN recordings r ON r.id = cr.recording_id\n"
        "LEFT JOIN segments g ON g.id = search_index.segment_id" +
        where + " LIMIT 20000";
    return db.query(sql, args);
}

/// Terms under three characters are out of the trigram index's reach; they are matched with LIKE
/// over the plain tables (LIKE on the full-text table itself misses short Japanese terms).
std::vector<Row> shortHitRows(Database& db, const std::string& term, const SearchFilter& filter) {
    auto [where, filterArgs] = Store::filterClause(filter);
    const std::string w = where + " AND ";
    const Argument pattern(containsPattern(term));
    // The first arm of the union names the seven result columns. The arms for title, summary and
    // minutes fill the segment columns with NULL to keep the same shape.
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
    // Each of the four arms repeats the filter and then one LIKE, so the arguments repeat in that
    // order. A filter with two arguments gives 4 * (2 + 1) = 12.
    for (int i = 0; i < 4; ++i) {
        for (const auto& a : filterArgs)
            args.emplace_back(a);
        args.emplace_back(pattern);
    }
    return db.query(sql, args);
}

// Loads the conversations in groups: 1200 ids take three queries of 500, 500 and 200. An id
// without a row is left out, and the order of the ids is not promised, so searchOnce sorts
// afterwards.
std::vector<Conversation> conversationsWithIDs(Database& db, const std::vector<std::int64_t>& ids) {
    std::vector<Conversation> out;
    for (std::size_t from = 0; from < ids.size(); from += idGroupSize) {
        auto count = std::min(idGroupSize, ids.size() - from);
        Arguments args;
        for (std::size_t i = 0; i < count; ++i)
            args.emplace_back(ids[from + i]);
        std::string sql = std::string(Conversation::rowQuery) + " WHERE c.id IN (" +
                          Database::placeholders(count) + ")";
        for (const auto& row : db.query(sql, args))
            out.push_back(Conversation::fromRow(row));
    }
    return out;
}

// Turns one conversation's rows, gathered over all terms, into hits. The limit counts merged
// segments; up to three hits for title, summary and minutes come on top of it.
std::vector<SearchHit> mergeHits(Store& store, const std::vector<Row>& rows, std::size_t limit,
                                 bool context) {
    std::optional<SearchHit> title, summary, minutes;
    std::vector<SearchHit> segments;
    std::set<std::int64_t> seen;
    for (const auto& row : rows) {
        // A missing or unknown kind is treated as a segment, and is then dropped below if it has
        // no segment id.
        auto kind = fromRaw<HitKind>(row.string("kind").value_or("")).value_or(HitKind::segment);
        if (kind != HitKind::segment) {
            auto& slot = kind == HitKind::title     ? title
                         : kind == HitKind::summary ? summary
                                                    : minutes;
            // The first row fills the slot. Further terms that match the same title would only
            // repeat its text.
            if (!slot) {
                slot = SearchHit();
                slot->kind = kind;
                slot->text = row.string("text").value_or("");
            }
            continue;
        }
        // A segment matched by two terms arrives twice; the set lets it through once.
        auto segmentID = row.int_("segment_id");
        if (!segmentID || !seen.insert(*segmentID).second)
            continue;
        double start = row.double_("start").value_or(0);
        std::string engine = row.string("engine").value_or("");
        // Lines of several engines within 1.5 seconds of each other are one moment of speech.
        auto near = std::find_if(segments.begin(), segments.end(), [&](const SearchHit& h) {
            // The distance is taken to the start of the hit already kept, not to the last line
            // that joined it. With starts 10.0, 11.4 and 12.8 the second joins the first, but the
            // third is 2.8 away and opens its own hit.
            return std::abs(h.start.value_or(0) - start) < 1.5;
        });
        if (near != segments.end()) {
            // A joining line adds its engine at most once. Text, end and segment id stay those of
            // the line that came first.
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
        hit.end = row.double_("end");
        hit.text = row.string("text").value_or("");
        segments.push_back(std::move(hit));
    }
    // Sorting has to come before the cut, so that the earliest hits are the ones kept. Hits with
    // equal starts stay in row order.
    std::stable_sort(segments.begin(), segments.end(), [](const SearchHit& a, const SearchHit& b) {
        return a.start.value_or(0) < b.start.value_or(0);
    });
    if (segments.size() > limit)
        segments.resize(limit);
    // Neighbours are read after the cut, so no statements are spent on hits that are thrown away.
    if (context) {
        for (auto& hit : segments) {
            if (!hit.segmentID)
                continue;
            auto n = store.neighbors(*hit.segmentID);
            hit.before = std::move(n.before);
            hit.after = std::move(n.after);
        }
    }
    std::vector<SearchHit> out;
    for (auto* meta : {&title, &summary, &minutes})
        if (*meta)
            out.push_back(std::move(**meta));
    out.insert(out.end(), std::make_move_iterator(segments.begin()),
               std::make_move_iterator(segments.end()));
    return out;
}

// Runs one search over one filter. A conversation must match every term, but the terms may match
// in different places, one in the title and another in a segment. An empty term list gives no
// results.
std::vector<ConversationResult> searchOnce(Store& store, const std::vector<std::string>& terms,
                                           const SearchFilter& filter, std::size_t limit,
                                           std::size_t hitsPerConversation, bool context) {
    std::map<std::int64_t, std::vector<Row>> rowsByConversation;
    std::set<std::int64_t> ids;
    bool first = true;
    for (const auto& term : terms) {
        auto rows = text::graphemeCount(term) >= 3 ? hitRows(store.db, term, filter)
                                                   : shortHitRows(store.db, term, filter);
        std::set<std::int64_t> termIDs;
        for (auto& row : rows) {
            auto id = row.int_("conversation_id");
            if (!id)
                continue;
            termIDs.insert(*id);
            // Rows are kept even for conversations that a later term rules out; they are simply
            // not looked up again.
            rowsByConversation[*id].push_back(std::move(row));
        }
        // The flag tells "no term yet" from "nothing left". Testing for an empty set instead would
        // let the second term refill it after the first had found nothing.
        if (first) {
            ids = std::move(termIDs);
            first = false;
        } else {
            std::set<std::int64_t> both;
            std::set_intersection(ids.begin(), ids.end(), termIDs.begin(), termIDs.end(),
                                  std::inserter(both, both.end()));
            ids = std::move(both);
        }
    }
    if (ids.empty())
        return {};
    auto conversations =
        conversationsWithIDs(store.db, std::vector<std::int64_t>(ids.begin(), ids.end()));
    // Newest first, and before the cut, so the limit drops the oldest conversations.
    std::stable_sort(
        conversations.begin(), conversations.end(),
        [](const Conversation& a, const Conversation& b) { return a.startedAt > b.startedAt; });
    if (conversations.size() > limit)
        conversations.resize(limit);
    std::vector<ConversationResult> out;
    for (auto& c : conversations) {
        // The hits are merged before the conversation is moved into the result, as its id is still
        // needed here.
        auto hits = mergeHits(store, rowsByConversation[c.id], hitsPerConversation, context);
        out.push_back(ConversationResult{std::move(c), std::move(hits)});
    }
    return out;
}

}  // namespace

// The term 50%_a becomes %50\%\_a%. The backslash works as an escape because shortHitRows declares
// it with ESCAPE.
std::string containsPattern(std::string_view term) {
    std::string out = "%";
    for (char c : term) {
        if (c == '\\' || c == '%' || c == '_')
            out += '\\';
        out += c;
    }
    return out + "%";
}

std::vector<ConversationResult> referenceSearch(Store& store, std::string_view query,
                                                const SearchFilter& filter, std::int64_t limit,
                                                std::int64_t hitsPerConversation, bool context,
                                                int* windows) {
    auto words = Store::terms(query);
    if (words.empty())
        return {};
    // Negative limits become 0 first; cast directly to an unsigned type they would turn into huge
    // ones.
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
    const auto hits = static_cast<std::size_t>(std::max<std::int64_t>(hitsPerConversation, 0));
    bool allLong = std::all_of(words.begin(), words.end(),
                               [](const std::string& t) { return text::graphemeCount(t) >= 3; });
    if (allLong)
        return searchOnce(store, words, filter, wanted, hits, context);

    // MAX over an empty table gives one row holding NULL, so having no conversations shows as a
    // missing value and not as a missing row.
    auto latestRows = store.db.query("SELECT MAX(started_at) AS t FROM conversations");
    std::optional<double> latest;
    if (!latestRows.empty())
        latest = latestRows.front().double_("t");
    if (!latest)
        return searchOnce(store, words, filter, wanted, hits, context);

    // A short term scans, so look at recent conversations first and stop once there are enough;
    // the windows are disjoint and stay inside the filter, so the list stays newest first.
    std::vector<ConversationResult> results;
    std::optional<Date> upper = filter.to;
    // Windows reach back 14, 90 and 365 days from the newest conversation, not from today, and the
    // last has no cutoff of its own. If the newest is at 10000000 seconds, the first cutoff is
    // 10000000 - 14 * 86400 = 8790400.
    for (std::optional<int> days : {std::optional<int>(14), std::optional<int>(90),
                                    std::optional<int>(365), std::optional<int>()}) {
        SearchFilter f = filter;
        f.to = upper;
        if (days) {
            Date cutoff(*latest - *days * secondsPerDay);
            // The later of the two dates is taken, so a window cannot reach back past the filter's
            // own start.
            f.from = filter.from ? std::max(*filter.from, cutoff) : cutoff;
        } else {
            f.from = filter.from;
        }
        if (windows)
            ++*windows;
        // Asks just for what is still lacking; the inner min keeps the unsigned subtraction from
        // wrapping below zero.
        auto found =
            searchOnce(store, words, f, wanted - std::min(wanted, results.size()), hits, context);
        results.insert(results.end(), std::make_move_iterator(found.begin()),
                       std::make_move_iterator(found.end()));
        if (results.size() >= wanted)
            break;
        // This window already began at the filter's start, so nothing older is left. The last
        // round ends here too, which means the cutoff below is known to be set.
        if (f.from == filter.from)
            break;
        // The next window ends where this one began. If the filter ends before the cutoff, this
        // window was empty and the filter's end has to stay the upper bound.
        upper = filter.to ? std::min(*f.from, *filter.to) : *f.from;
    }
    return results;
}

}  // namespace quillmere::testing
