/*
 * Turns the facts of one check into the observation the alert rules judge, and converts the
 * last-shown times to and from text. The first step keeps no state: a fact that is absent leaves
 * its field of the observation at the default. The two conversions mirror each other, and JSON
 * that cannot be parsed ends as an empty map instead of an exception.
 */
#include "QuillmereRecorder/WatchCheck.hpp"

#include <exception>

#include "QuillmereCore/Text/Json.hpp"

namespace quillmere::WatchCheck {

WatchAlerts::Observation observe(const Facts& facts, const WatchSettings& settings,
                                 const std::function<std::optional<double>()>& silentSeconds,
                                 const std::function<bool()>& othersPlaying) {
    WatchAlerts::Observation observation;
    observation.soundSettingsOpenable = facts.soundSettingsOpenable;
    // A refusal stays a problem while paused: recording cannot start again until it is lifted.
    if (facts.micDenied)
        observation.micProblem = micProblemText(facts.micProblem);
    else if (facts.recording && facts.micSilent)
        observation.micProblem = std::string(micSilentText);

    if (facts.status) {
        // Paused with nothing waiting, there is nothing that fails to be sent.
        if (facts.recording || facts.status->pending >= 1)
            observation.sendProblem = facts.status->sendProblem();
        // Unlike the send problem, the waiting items are passed on while paused too.
        observation.unconsumed = facts.status->outgoing.waiting;
        observation.oldestUnconsumed = facts.status->oldestUnconsumed;
    }

    if (facts.recording && facts.includeSystemAudio &&
        settings.enabled.contains(WatchAlerts::Kind::systemSilent) && facts.hasRecorder) {
        // An empty callback counts like a clock that never started. At 29.9 seconds the second
        // callback is not asked; at 30 it decides.
        const std::optional<double> silent = silentSeconds ? silentSeconds() : std::nullopt;
        // Silence alone is normal: it counts only while someone else plays sound that the
        // recording should have heard.
        if (silent && *silent >= systemSilentAfter)
            observation.systemSilent = othersPlaying && othersPlaying();
    }
    return observation;
}

std::string encodeShown(const std::map<WatchAlerts::Kind, Date>& shown) {
    try {
        Json object = Json::object();
        for (const auto& [kind, date] : shown)
            object[std::string(toRaw(kind))] = date.secondsSince1970;
        return object.dump();
    } catch (const std::exception&) {
        // decodeShown reads this as an empty map, so the times are lost but the stored text stays
        // readable.
        return "{}";
    }
}

std::map<WatchAlerts::Kind, Date> decodeShown(const std::optional<std::string>& text) {
    if (!text)
        return {};
    Json object;
    try {
        object = Json::parse(*text);
    } catch (const std::exception&) {
        return {};
    }
    if (!object.is_object())
        return {};
    std::map<WatchAlerts::Kind, Date> shown;
    for (const auto& [key, value] : object.items()) {
        // The type is checked before the name, so even an unknown kind with a text value empties
        // the result.
        if (!value.is_number())
            return {};
        if (const auto kind = fromRaw<WatchAlerts::Kind>(key))
            shown[*kind] = Date(value.get<double>());
    }
    return shown;
}

}  // namespace quillmere::WatchCheck
