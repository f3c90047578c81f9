#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereSender/WatchAlerts.hpp"

namespace quillmere {

/// Which troubles the recorder watches, when untaken recordings count as trouble, and whether
/// notifications wait while the screen is being presented. Stored as one compact JSON text
/// under `key` in the recorder's settings.
struct WatchSettings {
    /// The settings key of the stored JSON text.
    static constexpr std::string_view key = "recorder_notify";

    /// The watched kinds; a kind left out raises no notification.
    std::set<WatchAlerts::Kind> enabled = allKinds();
    /// How long the oldest sent but untaken recording waits before it is reported. Used as
    /// stored: 0 reports at once.
    std::int64_t notConsumedMinutes = 60;
    /// Notifications wait while the user presents.
    bool quietWhilePresenting = true;

    /// {"enabled":[…],"notConsumedMinutes":60,"quietWhilePresenting":true}, compact with sorted
    /// keys; the kinds in their fixed order whatever order they were added in. "{}" if encoding
    /// fails.
    std::string json() const;
    /// Never fails: absent, unreadable or undecodable text gives the complete defaults, never a
    /// mix of decoded members and defaults.
    static WatchSettings decode(const std::optional<std::string>& text);

    static std::set<WatchAlerts::Kind> allKinds();
    bool operator==(const WatchSettings&) const = default;
};

/// The JSON form of `json()`. Reading takes absent or null members as their defaults, skips
/// kind names it does not know and ignores other keys; it throws the JSON library's error for a
/// value of the wrong type.
void to_json(Json& json, const WatchSettings& settings);
void from_json(const Json& json, WatchSettings& settings);

}  // namespace quillmere

template <> struct std::hash<quillmere::WatchSettings> {
    std::size_t operator()(const quillmere::WatchSettings& settings) const noexcept;
};
