/*
 * Each watch check turns one observation into notifications through a small state machine kept per
 * kind of trouble. `update` first asks `condition` whether a kind's problem holds and opens,
 * refreshes or closes its episode, then collects reports from due episodes and from problems that
 * ended while held back, and finally builds one alert from them. The passes share `episodes_`,
 * `missed_` and `lastShown_` and rely on that order, since the reporting passes read what the
 * first one just changed. The remaining functions supply the texts, the raw names that also form
 * notification identifiers, and hashes for the value types.
 */
#include "QuillmereSender/WatchAlerts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "QuillmereCore/System/Platform.hpp"
#include "QuillmereSender/WatchSettings.hpp"

namespace quillmere {
namespace {

using Kind = WatchAlerts::Kind;

// Every kind has to be listed here: one left out would never be observed by `update` nor
// recognised by `fromRaw`.
constexpr std::array cases{Kind::micSilent, Kind::cannotSend, Kind::notConsumed,
                           Kind::systemSilent};

}  // namespace

// `identifier` builds notification identifiers from these names and `fromRaw` searches them, so
// they must stay distinct. As in the other switches here, the last kind breaks out to the final
// return, which gives every path a value without a `default`.
std::string_view toRaw(WatchAlerts::Kind value) {
    switch (value) {
    case Kind::micSilent:
        return "micSilent";
    case Kind::cannotSend:
        return "cannotSend";
    case Kind::notConsumed:
        return "notConsumed";
    case Kind::systemSilent:
        break;
    }
    return "systemSilent";
}

// Compares against `toRaw` of each case, so the two directions cannot drift apart. The match is
// exact, and an unknown name gives an absent value rather than a fallback kind.
template <> std::optional<WatchAlerts::Kind> fromRaw<WatchAlerts::Kind>(std::string_view raw) {
    for (Kind value : cases)
        if (toRaw(value) == raw)
            return value;
    return std::nullopt;
}

template <> std::span<const WatchAlerts::Kind> allCases<WatchAlerts::Kind>() { return cases; }

std::string_view label(WatchAlerts::Kind value) {
    switch (value) {
    case Kind::micSilent:
        return "マイクの音が入らないとき（消音や別のマイクなど）";
    // The ten minutes in this text are `cannotSendAfter` (600 seconds) written out; changing one
    // requires changing the other.
    case Kind::cannotSend:
        return "Quillmere に送れない状態が10分続いたとき";
    case Kind::notConsumed:
        return "送った録音が Quillmere に取り込まれないとき";
    case Kind::systemSilent:
        break;
    }
    return "相手の声が入らないとき（「相手の声も録る」がオンのとき）";
}

namespace {

double threshold(Kind kind) {
    switch (kind) {
    case Kind::micSilent:
        return WatchAlerts::micSilentAfter;
    case Kind::cannotSend:
        return WatchAlerts::cannotSendAfter;
    // Zero makes the episode due at the check that opens it, because `condition` has already
    // waited for the configured age.
    case Kind::notConsumed:
        return 0;
    case Kind::systemSilent:
        break;
    }
    return WatchAlerts::systemSilentAfter;
}

/// The description of the kind's problem when the kind's condition holds.
std::optional<std::string> condition(Kind kind, const WatchAlerts::Observation& observation,
                                     const WatchSettings& settings, Date now) {
    switch (kind) {
    case Kind::micSilent:
        return observation.micProblem;
    case Kind::cannotSend:
        return observation.sendProblem;
    case Kind::notConsumed: {
        // Both the count and the date are needed, as the age is measured from the oldest
        // recording. With `notConsumedMinutes` at 30, an age of 1799 seconds is no problem yet and
        // 1800 seconds is one.
        if (observation.unconsumed < 1 || !observation.oldestUnconsumed)
            return std::nullopt;
        const double age = now.since(*observation.oldestUnconsumed);
        // In floating point: a stored minute count near the 64-bit limit must not overflow.
        if (!(age >= static_cast<double>(settings.notConsumedMinutes) * 60.0))
            return std::nullopt;
        return "送った録音 " + std::to_string(observation.unconsumed) + "件が、" +
               WatchAlerts::elapsed(age) + "たっても Quillmere に取り込まれていません";
    }
    case Kind::systemSilent:
        break;
    }
    if (!observation.systemSilent)
        return std::nullopt;
    // The five minutes named here match `systemSilentAfter` (300 seconds). The text exists from
    // the first silent check, but is reported only after the episode has lasted that long.
    return std::string(Platform::thisDevice) +
           "で音を出しているアプリがあるのに、相手の声が5分以上まったく入っていません";
}

/// Whether the kind was reported less than an hour before `now`.
bool recentlyShown(const std::map<Kind, Date>& lastShown, Kind kind, Date now) {
    // A kind with no entry was never reported and may go out at once. Exactly 3600 seconds after
    // the last report the kind is free again.
    const auto it = lastShown.find(kind);
    return it != lastShown.end() && now.since(it->second) < WatchAlerts::repeatInterval;
}

struct Report {
    Kind kind;
    std::string detail;
    bool resolved = false;
};

}  // namespace

WatchAlerts::WatchAlerts(std::map<Kind, Date> lastShown) : lastShown_(std::move(lastShown)) {}

WatchAlerts::Output WatchAlerts::update(const Observation& observation,
                                        const WatchSettings& settings, bool presenting, Date now) {
    // The setting and the presentation must both be on. Switching either off releases held reports
    // at the next update.
    const bool hold = settings.quietWhilePresenting && presenting;
    Output output;
    std::vector<Report> reports;

    // Follow the episodes.
    for (Kind kind : cases) {
        const bool enabled = settings.enabled.contains(kind);
        // A disabled kind is treated as having no problem, so switching it off closes its episode
        // below and withdraws a notification already shown.
        const auto detail =
            enabled ? condition(kind, observation, settings, now) : std::optional<std::string>();
        if (detail) {
            // `try_emplace` leaves an existing episode alone, so `since` keeps the first sighting
            // while the detail is refreshed. A microphone problem first seen at second 0 is not
            // reached at a check at second 45, but is at second 60.
            auto [it, started] = episodes_.try_emplace(kind, Episode{now, *detail});
            Episode& episode = it->second;
            episode.detail = *detail;
            if (now.since(episode.since) >= threshold(kind))
                episode.reached = true;
            continue;
        }
        if (const auto it = episodes_.find(kind); it != episodes_.end()) {
            // The episode is moved out first because `erase` destroys the map's element, and its
            // flags and detail are still needed.
            const Episode ended = std::move(it->second);
            episodes_.erase(it);
            if (ended.shown)
                output.withdraw.push_back(identifier(kind));
            else if (ended.held && enabled)
                missed_[kind] = ended.detail;
        }
        // Drops a problem remembered from before the kind was switched off, so it is not reported
        // after the presentation.
        if (!enabled)
            missed_.erase(kind);
    }

    // Report what is due; an episode that may not be reported yet is looked at again later.
    for (auto& [kind, episode] : episodes_) {
        // `shown` limits an episode to one report however long it lasts; the hourly limit
        // therefore matters between episodes. An episode still inside that hour is not marked
        // held, so if it ends then it leaves nothing in `missed_`.
        if (!episode.reached || episode.shown || recentlyShown(lastShown_, kind, now))
            continue;
        if (hold) {
            episode.held = true;
        } else {
            episode.shown = true;
            reports.push_back({kind, episode.detail, false});
        }
    }

    // Report what ended while it was held back. A new episode of the kind reports for itself.
    if (!hold) {
        for (const auto& [kind, detail] : missed_) {
            if (episodes_.contains(kind) || recentlyShown(lastShown_, kind, now))
                continue;
            reports.push_back({kind, detail, true});
        }
        // Entries skipped just above are dropped too, not kept for a later update.
        missed_.clear();
    }

    // The output may still carry withdrawals.
    if (reports.empty())
        return output;
    // Stamped only after both passes have consulted the old times.
    for (const auto& report : reports)
        lastShown_[report.kind] = now;
    if (reports.size() == 1) {
        const auto& report = reports.front();
        // The details built in `condition` have no closing full stop, so one is added before the
        // advice. A resolved problem gets no advice.
        const std::string body =
            report.resolved
                ? report.detail + "（発表中のことで、いまは戻っています）"
                : report.detail + "。" + advice(report.kind, observation.soundSettingsOpenable);
        output.post.push_back(
            {identifier(report.kind), std::string(title(report.kind)), body, report.kind});
        return output;
    }
    // Each report becomes one bulleted line, with its detail only if the problem is still going
    // on.
    std::string body;
    for (const auto& report : reports) {
        if (!body.empty())
            body += '\n';
        body += "・";
        body += title(report.kind);
        body += report.resolved ? "（いまは戻っています）" : "：" + report.detail;
    }
    output.post.push_back(
        {std::string(summaryIdentifier),
         "Quillmere Recorder のお知らせ（" + std::to_string(reports.size()) + "件）", body,
         std::nullopt});
    return output;
}

// `held` stays set after a delayed report, so `shown` must be checked as well.
bool WatchAlerts::holding() const {
    if (!missed_.empty())
        return true;
    for (const auto& [kind, episode] : episodes_)
        if (episode.held && !episode.shown)
            return true;
    return false;
}

// Posting and withdrawing both use this function, so a withdrawal names the same identifier the
// single alert was posted under.
std::string WatchAlerts::identifier(Kind kind) { return "watch." + std::string(toRaw(kind)); }

std::string WatchAlerts::elapsed(double seconds) {
    // Whole minutes towards zero; a span that is no number counts as none, and one beyond any
    // clock is cut to a count that still prints.
    double minutes = std::trunc(seconds / 60.0);
    // Written as a negated comparison so that NaN, which fails every comparison, also becomes 0.
    if (!(minutes >= 0))
        minutes = 0;
    const auto m = static_cast<std::int64_t>(std::min(minutes, 1e15));
    if (m <= 59)
        return std::to_string(std::max<std::int64_t>(m, 1)) + "分";
    // 65 minutes prints as one hour alone, since the remainder 5 is below 10, while 75 prints one
    // hour and 15 minutes. From 1440 minutes on, only whole days are printed.
    if (m <= 1439) {
        std::string text = std::to_string(m / 60) + "時間";
        if (m % 60 >= 10)
            text += std::to_string(m % 60) + "分";
        return text;
    }
    return std::to_string(m / 1440) + "日";
}

std::string_view title(WatchAlerts::Kind value) {
    switch (value) {
    case Kind::micSilent:
        return "マイクの音が入っていません";
    case Kind::cannotSend:
        return "Quillmere に録音を送れません";
    case Kind::notConsumed:
        return "Quillmere が録音を取り込んでいません";
    case Kind::systemSilent:
        break;
    }
    return "相手の声が入っていません";
}

std::string advice(WatchAlerts::Kind value, bool soundSettingsOpenable) {
    // The menu's items into the sound settings are offered only where a program opens them.
    constexpr std::string_view install =
        "（音の設定を開くプログラムが入っていません。pavucontrol を入れると開けます: sudo apt "
        "install pavucontrol）";
    // Only the two sound kinds depend on `soundSettingsOpenable`; the other two give the same
    // advice either way.
    switch (value) {
    case Kind::micSilent:
        if (!soundSettingsOpenable)
            return "録音が抜けています。デスクトップのサウンドの設定で、使うマイクと音量を確かめて"
                   "ください" +
                   std::string(install);
        return "録音が抜けています。メニューの「マイクの設定を開く…」から、使うマイクと音量を確かめ"
               "てください";
    case Kind::cannotSend:
        return "録音は" + std::string(Platform::thisDevice) +
               "に貯めています（送れるようになったら送ります）";
    case Kind::notConsumed:
        return "Quillmere の機器がスリープしているか、Quillmere が止まっているかもしれません";
    case Kind::systemSilent:
        break;
    }
    if (!soundSettingsOpenable)
        return "デスクトップのサウンドの設定で出力の機器と音量を確かめてください（音を出していない"
               "なら気にしなくて大丈夫です）" +
               std::string(install);
    return "メニューの「相手の音が入らないとき: "
           "サウンドの設定を開く…」から、デスクトップのサウンドの設定"
           "（PulseAudio・PipeWire）で出力の機器と音量を確かめてください（音を出していないなら気に"
           "し"
           "なくて大丈夫です）";
}

}  // namespace quillmere
namespace {

// The shifted seed makes the result depend on the order of the values, and the added constant lets
// a zero value change a zero seed.
void mix(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::size_t std::hash<quillmere::WatchAlerts::Observation>::operator()(
    const quillmere::WatchAlerts::Observation& observation) const noexcept {
    std::size_t seed = 0;
    mix(seed, std::hash<std::optional<std::string>>{}(observation.micProblem));
    mix(seed, std::hash<std::optional<std::string>>{}(observation.sendProblem));
    mix(seed, std::hash<std::int64_t>{}(observation.unconsumed));
    // An absent date gets a fixed value of its own; a date hashing to the same number would merely
    // collide, as equality still tells them apart.
    mix(seed, observation.oldestUnconsumed
                  ? std::hash<double>{}(observation.oldestUnconsumed->secondsSince1970)
                  : 0x51ed);
    mix(seed, std::hash<bool>{}(observation.systemSilent));
    mix(seed, std::hash<bool>{}(observation.soundSettingsOpenable));
    return seed;
}

std::size_t std::hash<quillmere::WatchAlerts::Alert>::operator()(
    const quillmere::WatchAlerts::Alert& alert) const noexcept {
    std::size_t seed = 0;
    mix(seed, std::hash<std::string>{}(alert.identifier));
    mix(seed, std::hash<std::string>{}(alert.title));
    mix(seed, std::hash<std::string>{}(alert.body));
    mix(seed, std::hash<std::optional<quillmere::WatchAlerts::Kind>>{}(alert.kind));
    return seed;
}

std::size_t std::hash<quillmere::WatchAlerts::Output>::operator()(
    const quillmere::WatchAlerts::Output& output) const noexcept {
    std::size_t seed = 0;
    for (const auto& alert : output.post)
        mix(seed, std::hash<quillmere::WatchAlerts::Alert>{}(alert));
    // The count marks where the alerts end and the withdrawn identifiers begin.
    mix(seed, output.post.size());
    for (const auto& identifier : output.withdraw)
        mix(seed, std::hash<std::string>{}(identifier));
    return seed;
}
