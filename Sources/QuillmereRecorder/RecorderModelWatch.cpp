// Watch checks: the facts of the recorder's health handed to the alert rules after every send
// cycle, the verdict handed to the notifier, and the stored watch settings.

#include <optional>
#include <string>
#include <vector>

#include "QuillmereRecorder/RecorderModel.hpp"
#include "QuillmereRecorder/WatchCheck.hpp"

namespace quillmere {

void RecorderModel::checkWatch(Date now) {
    if (!sender_)
        return;
    WatchCheck::Facts facts;
    facts.micDenied = micDenied_;
    facts.micProblem = micProblem_;
    facts.micSilent = micSilent_;
    facts.recording = state_ == State::recording;
    facts.status = status_;
    facts.includeSystemAudio = includeSystemAudio_;
    facts.hasRecorder = recorder_ != nullptr;
    // Asked at every check, so that a program installed meanwhile is named from then on.
    facts.soundSettingsOpenable =
        !environment_.canOpenPrivacy || environment_.canOpenPrivacy("Privacy_Microphone");
    const auto observation = WatchCheck::observe(
        facts, watchSettings_,
        [this, now] { return recorder_ ? recorder_->systemSilentSeconds(now) : std::nullopt; },
        [this] { return environment_.othersPlayingOutput && environment_.othersPlayingOutput(); });

    const PresentationCheck::Snapshot snapshot = environment_.presentationSnapshot
                                                     ? environment_.presentationSnapshot()
                                                     : PresentationCheck::Snapshot();
    setPresenting(PresentationCheck::reason(snapshot));

    const WatchAlerts::Output output =
        watch_.update(observation, watchSettings_, presenting_.has_value(), now);
    setHoldingAlerts(watch_.holding());
    // The whole map, so that a restart never repeats any kind within its hour.
    if (!output.post.empty())
        putSetting(notifyShownKey, encodeShown(watch_.lastShown()));

    std::vector<Notifier::Alert> post;
    post.reserve(output.post.size());
    for (const auto& alert : output.post)
        post.push_back({alert.identifier, alert.title, alert.body});
    notifier_->deliver(output.withdraw, post);
}

void RecorderModel::setWatchSettings(const WatchSettings& settings) {
    assign(watchSettings_, settings, &RecorderModel::watchSettingsChanged);
    if (sender_)
        putSetting(WatchSettings::key, settings.json());
    // The rules see the change now rather than at the next cycle.
    checkWatch(environment_.clock());
}

std::string RecorderModel::encodeShown(const std::map<WatchAlerts::Kind, Date>& shown) {
    return WatchCheck::encodeShown(shown);
}

std::map<WatchAlerts::Kind, Date>
RecorderModel::decodeShown(const std::optional<std::string>& text) {
    return WatchCheck::decodeShown(text);
}

}  // namespace quillmere
