// Minutes per engine and the combined minutes of a conversation.

#include <algorithm>

#include "QuillmereCore/Records/EngineNames.hpp"
#include "QuillmereCore/Store/Store.hpp"

namespace quillmere {
namespace {

// Minutes are kept as one row per conversation and engine, and the minutes column of conversations
// holds a text derived from those rows. updateMinutes changes one engine's row and rebuilds the
// derived text in the same transaction, while replaceMinutes swaps the rows and leaves that text
// to its caller. combinedMinutes takes the ordering as a function, so it needs no store itself;
// engineOrder supplies the order from the settings.
void refreshCombinedMinutes(Store& store, std::int64_t conversationID) {
    auto combined = Store::combinedMinutes(
        store.minutesByEngine(conversationID),
        [&](const std::vector<std::string>& names) { return store.engineOrder(names); });
    // Moving updated_at forward is what makes mirrorBatch pick the conversation up again. Without
    // any minutes left, combined is nullopt.
    store.db.execute("UPDATE conversations SET minutes = ?, updated_at = ? WHERE id = ?",
                     {combined, store.clock().secondsSince1970, conversationID});
    store.reindexMeta(conversationID);
}

}  // namespace

Store::MinutesByEngine Store::minutesByEngine(std::int64_t conversationID) {
    MinutesByEngine out;
    for (const auto& row :
         db.query("SELECT engine, minutes FROM conversation_minutes WHERE conversation_id = ?",
                  {conversationID})) {
        auto engine = row.string("engine");
        auto minutes = row.string("minutes");
        if (!engine || !minutes || minutes->empty())
            continue;
        out[*engine] = *minutes;
    }
    return out;
}

// Null and empty minutes both delete the engine's row. The refresh follows in either case, since a
// removal changes the combined text too.
void Store::updateMinutes(std::int64_t conversationID, const std::string& engine,
                          const std::optional<std::string>& minutes) {
    db.transaction([&] {
        if (minutes && !minutes->empty())
            db.execute("INSERT INTO conversation_minutes (conversation_id, engine, minutes, "
                       "created_at) VALUES (?,?,?,?)\n"
                       "ON CONFLICT(conversation_id, engine) DO UPDATE SET minutes = "
                       "excluded.minutes, created_at = excluded.created_at",
                       {conversationID, engine, *minutes, clock().secondsSince1970});
        else
            db.execute("DELETE FROM conversation_minutes WHERE conversation_id = ? AND engine = ?",
                       {conversationID, engine});
        refreshCombinedMinutes(*this, conversationID);
    });
}

// Opens no transaction of its own, so the caller must hold one to keep the delete and the inserts
// together; applyMirror does.
void Store::replaceMinutes(std::int64_t conversationID, const MinutesByEngine& byEngine, Date at) {
    db.execute("DELETE FROM conversation_minutes WHERE conversation_id = ?", {conversationID});
    for (const auto& [engine, minutes] : byEngine) {
        if (minutes.empty())
            continue;
        db.execute("INSERT INTO conversation_minutes (conversation_id, engine, minutes, "
                   "created_at) VALUES (?,?,?,?)",
                   {conversationID, engine, minutes, at.secondsSince1970});
    }
}

std::vector<std::string> Store::engineOrder(std::vector<std::string> names) {
    // Settings never fail to load (they fall back to the defaults), so the user's order is
    // always at hand here.
    const auto order = loadSettings().engines;
    auto position = [&](const std::string& name) {
        auto it = std::find(order.begin(), order.end(), name);
        return static_cast<std::size_t>(it - order.begin());  // not listed: past the end
    };
    // With the order {b, a}, the names {a, d, c, b} become b, a, c, d: c and d both get position
    // 2, and the tie is settled by name. With an empty order the name alone decides.
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        if (!order.empty()) {
            auto ia = position(a), ib = position(b);
            if (ia != ib)
                return ia < ib;
        }
        return a < b;
    });
    return names;
}

std::optional<std::string> Store::combinedMinutes(
    const MinutesByEngine& byEngine,
    const std::function<std::vector<std::string>(const std::vector<std::string>&)>& order) {
    std::vector<std::string> keys;
    for (const auto& entry : byEngine)
        keys.push_back(entry.first);
    auto ordered = order(keys);
    if (ordered.empty())
        return std::nullopt;
    // A single engine's minutes are returned as they are, without a heading.
    if (ordered.size() == 1) {
        auto it = byEngine.find(ordered.front());
        if (it == byEngine.end())
            return std::nullopt;
        return it->second;
    }
    std::string out;
    bool first = true;
    for (const auto& name : ordered) {
        auto it = byEngine.find(name);
        if (it == byEngine.end())
            continue;
        // A flag marks the first section because names missing from the map are skipped, so the
        // loop position would not tell whether a separator is due.
        if (!first)
            out += "\n\n";
        first = false;
        out += "【" + std::string(EngineNames::short_(name)) + " の文字起こしから】\n" + it->second;
    }
    return out;
}

}  // namespace quillmere
