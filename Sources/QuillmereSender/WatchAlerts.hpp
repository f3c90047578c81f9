#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/SQL/RawValue.hpp"
#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {

struct WatchSettings;

/// Turns the recorder's periodic observations into notifications for the troubles it watches.
/// A problem has to last a while before it is reported, one kind is reported at most once an
/// hour, a notification is withdrawn when its problem ends, and while the user presents the
/// notifications wait and come afterwards, several at once in one summary.
///
/// A plain value without clock or side effects: the recorder's model owns one, calls `update` at
/// every watch check with the current time and hands the output to its notifier.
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

    /// How long an episode of each kind lasts before it is reported, in seconds. Untaken
    /// recordings need no time of their own: their condition already holds the wait.
    static constexpr double micSilentAfter = 60;
    static constexpr double cannotSendAfter = 600;
    static constexpr double systemSilentAfter = 300;
    /// The shortest time between two reports of the same kind.
    static constexpr double repeatInterval = 3600;

    /// What one watch check saw.
    struct Observation {
        /// Why the microphone gives no sound; absent while it works.
        std::optional<std::string> micProblem;
        /// Why the recorder cannot send; absent while sending works.
        std::optional<std::string> sendProblem;
        /// Sent recordings the library has received but not taken in yet.
        std::int64_t unconsumed = 0;
        /// When the oldest of them was sent, as the library reports it.
        std::optional<Date> oldestUnconsumed;
        /// The recorded sound of the computer stays silent while other applications play sound.
        bool systemSilent = false;
        /// A program that opens the desktop's sound settings is installed, so the recorder's
        /// menu offers its items and the advice may send the user there.
        bool soundSettingsOpenable = true;
        bool operator==(const Observation&) const = default;
    };

    /// One ongoing problem of one kind.
    struct Episode {
        Date since;            // when the problem was first observed
        std::string detail;    // its latest description
        bool reached = false;  // it has lasted long enough to be reported; stays set
        bool shown = false;    // its notification was posted
        bool held = false;     // it was due while notifications were held back
        bool operator==(const Episode&) const = default;
    };

    /// One notification to post; `kind` is absent for the summary of several.
    struct Alert {
        std::string identifier;
        std::string title;
        std::string body;
        std::optional<Kind> kind;
        bool operator==(const Alert&) const = default;
    };

    /// What the notifier does after one update: remove the delivered notifications named in
    /// `withdraw`, then deliver `post` (never more than one alert).
    struct Output {
        std::vector<Alert> post;
        std::vector<std::string> withdraw;
        bool operator==(const Output&) const = default;
    };

    /// No episodes and nothing missed; `lastShown` holds the report times kept from an earlier
    /// run, so that a restart does not repeat a report within the hour.
    explicit WatchAlerts(std::map<Kind, Date> lastShown = {});

    /// When each kind was last reported. Entries are only added or moved later.
    const std::map<Kind, Date>& lastShown() const { return lastShown_; }
    /// The ongoing problems.
    const std::map<Kind, Episode>& episodes() const { return episodes_; }
    /// Details of problems that were held back and ended before they could be shown.
    const std::map<Kind, std::string>& missed() const { return missed_; }

    /// One step: follows the episodes of every kind, reports what is due (or holds it back when
    /// `presenting` and the settings say to stay quiet then), reports held problems that have
    /// ended meanwhile as resolved, and withdraws the notifications of problems that ended.
    /// Never fails.
    Output update(const Observation& observation, const WatchSettings& settings, bool presenting,
                  Date now);

    /// Whether notifications are being held back: something missed, or an episode held and not
    /// shown yet.
    bool holding() const;

    /// "watch." followed by the kind's raw value.
    static std::string identifier(Kind kind);
    static constexpr std::string_view summaryIdentifier = "watch.summary";

    /// A span of time in words: whole minutes (at least 1) below an hour, whole hours with the
    /// minutes only from 10 on below a day, whole days beyond.
    static std::string elapsed(double seconds);

private:
    std::map<Kind, Episode> episodes_;
    std::map<Kind, std::string> missed_;
    std::map<Kind, Date> lastShown_;
};

/// The case's name ("micSilent", …).
std::string_view toRaw(WatchAlerts::Kind value);
template <> std::optional<WatchAlerts::Kind> fromRaw<WatchAlerts::Kind>(std::string_view raw);
template <> std::span<const WatchAlerts::Kind> allCases<WatchAlerts::Kind>();
/// The text beside the kind's switch on the notifications page.
std::string_view label(WatchAlerts::Kind value);
/// The title of the kind's notification.
std::string_view title(WatchAlerts::Kind value);
/// What the kind's notification advises the user to do. `soundSettingsOpenable`: whether the
/// menu offers its items into the sound settings; without them the advice names none and says
/// what to install.
std::string advice(WatchAlerts::Kind value, bool soundSettingsOpenable = true);
inline std::string_view id(WatchAlerts::Kind value) { return toRaw(value); }
inline void to_json(Json& json, WatchAlerts::Kind value) { writeRawJson(json, value); }
inline void from_json(const Json& json, WatchAlerts::Kind& value) { readRawJson(json, value); }

}  // namespace quillmere

template <> struct std::hash<quillmere::WatchAlerts::Observation> {
    std::size_t operator()(const quillmere::WatchAlerts::Observation& observation) const noexcept;
};
template <> struct std::hash<quillmere::WatchAlerts::Alert> {
    std::size_t operator()(const quillmere::WatchAlerts::Alert& alert) const noexcept;
};
template <> struct std::hash<quillmere::WatchAlerts::Output> {
    std::size_t operator()(const quillmere::WatchAlerts::Output& output) const noexcept;
};
