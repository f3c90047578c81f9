/*
 * Reads, upserts and deletes single rows of the settings table by key; storing an absent value
 * removes the row.
 */
#include "QuillmereCore/Store/Store.hpp"

namespace quillmere {

std::optional<std::string> Store::settingValue(std::string_view key) {
    auto rows = db.query("SELECT value FROM settings WHERE key = ?", key);
    if (rows.empty())
        return std::nullopt;
    return rows[0].string("value");
}

void Store::setSettingValue(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
        // The conflict clause needs a unique key column; a second save changes the existing row's
        // value.
        db.execute("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE "
                   "SET value = excluded.value",
                   key, *value);
    } else {
        db.execute("DELETE FROM settings WHERE key = ?", key);
    }
}

}  // namespace quillmere
