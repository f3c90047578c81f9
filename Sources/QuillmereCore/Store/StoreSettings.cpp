// The main application's settings record in the settings table.

#include <map>

#include "QuillmereCore/Store/Store.hpp"

namespace quillmere {

AppSettings Store::loadSettings() {
    std::map<std::string, std::string> values;
    try {
        for (const auto& row : db.query("SELECT key, value FROM settings")) {
            auto key = row.string("key");
            if (!key)
                continue;
            values[*key] = row.string("value").value_or("");
        }
    } catch (const DBError&) {
        // Settings are read everywhere; an unreadable table must not stop the application.
        return AppSettings();
    }
    return AppSettings::decoded(values);
}

void Store::saveSettings(const AppSettings& settings) {
    db.transaction([&] {
        for (const auto& [key, value] : settings.encoded())
            setSettingValue(key, value);
    });
}

}  // namespace quillmere
