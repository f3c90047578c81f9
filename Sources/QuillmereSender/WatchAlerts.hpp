#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "QuillmereCore/Json.hpp"
#include "QuillmereCore/RawValue.hpp"

namespace quillmere {

/// The kinds of trouble the recorder watches for and tells the user about.
class WatchAlerts {
public:
    /// In the order every loop over kinds runs in, and the order the settings page lists them.
    enum class Kind {
        /// The microphone delivers no sound, or may not be used.
        micSilent,
        /// Recordings cannot be sent to the library.
        cannotSend,
        /// The library does not take in recordings that were sent to it.
        notConsumed,
        /// The recorded sound of the computer stays silent while other applications play sound.
        systemSilent,
    };
};

/// The case's name ("micSilent", …).
std::string_view toRaw(WatchAlerts::Kind value);
template <> std::optional<WatchAlerts::Kind> fromRaw<WatchAlerts::Kind>(std::string_view raw);
template <> std::span<const WatchAlerts::Kind> allCases<WatchAlerts::Kind>();
/// The text beside the kind's switch on the notifications page.
std::string_view label(WatchAlerts::Kind value);
inline std::string_view id(WatchAlerts::Kind value) { return toRaw(value); }
inline void to_json(Json& json, WatchAlerts::Kind value) { writeRawJson(json, value); }
inline void from_json(const Json& json, WatchAlerts::Kind& value) { readRawJson(json, value); }

}  // namespace quillmere
