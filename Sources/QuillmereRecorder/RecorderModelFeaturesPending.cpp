// Stand-ins for the pairing actions, the watched folder, the watch checks and the browser service
// until their own files take over; the file that builds a member removes it here.

#include <stdexcept>

#include "QuillmereRecorder/RecorderModel.hpp"

namespace quillmere {

namespace {
// The one text behind each refusal below, whether it is returned, handed to a callback or thrown.
constexpr const char* notYet = "この機能はまだ使えません";
}  // namespace

// These actions return without touching the candidate, the target or the notice, so a caller sees
// no change and gets no answer.
void RecorderModel::connect(const std::string&) {}
void RecorderModel::request(const Card&, const std::string&) {}
void RecorderModel::forgetTarget() {}
void RecorderModel::rename(const std::string&) {}

void RecorderModel::setWatchFolder(const std::string&) {}
void RecorderModel::startWatchingFolder() {}
// Nothing is scanned, but done still runs, before this returns, so a caller that continues from it
// isn't left waiting. An empty function is skipped, since calling one throws.
void RecorderModel::scanWatchFolder(std::function<void()> done) {
    if (done)
        done();
}

void RecorderModel::checkWatch(Date) {}
void RecorderModel::setWatchSettings(const WatchSettings&) {}
// An empty JSON object whatever the map holds; decodeShown likewise gives an empty map for any
// text, so no earlier alert times are carried over.
std::string RecorderModel::encodeShown(const std::map<WatchAlerts::Kind, Date>&) { return "{}"; }
std::map<WatchAlerts::Kind, Date> RecorderModel::decodeShown(const std::optional<std::string>&) {
    return {};
}

AudioStatus RecorderModel::audioStatus(std::int64_t) { return AudioStatus::unavailable(notYet); }
// Fails on the caller's own stack, before this returns. Here done isn't tested, so it must hold a
// function.
void RecorderModel::prepareAudio(std::int64_t,
                                 std::function<void(ServiceResult<PreparedAudio>)> done) {
    done(ServiceResult<PreparedAudio>::failure(notYet));
}
bool RecorderModel::canEdit() const { return false; }
std::optional<std::string> RecorderModel::minutesUnavailableReason() const { return notYet; }
std::string RecorderModel::minutesNote() const { return {}; }
// The progress callback is never called; the failure is the single answer.
void RecorderModel::makeMinutes(std::int64_t, std::function<void(double)>,
                                std::function<void(ServiceResult<std::string>)> done) {
    done(ServiceResult<std::string>::failure(notYet));
}
// There is no result or callback to carry a refusal, so it is thrown and the caller has to catch
// it. setKind and delete_ do the same.
void RecorderModel::setTitle(std::int64_t, const std::optional<std::string>&) {
    throw std::runtime_error(notYet);
}
void RecorderModel::setKind(std::int64_t, ConversationKind) { throw std::runtime_error(notYet); }
void RecorderModel::delete_(std::int64_t) { throw std::runtime_error(notYet); }
std::vector<MenuItem> RecorderModel::extraMenuItems(const Conversation&) { return {}; }
std::string RecorderModel::emptyListHint() const { return {}; }
std::vector<MenuItem> RecorderModel::emptyListActions() { return {}; }

// An empty optional means nothing is cached for any conversation.
std::optional<PreparedAudio> RecorderModel::cachedAudio(std::int64_t) const { return {}; }
void RecorderModel::trimAudioCache(const std::filesystem::path&) const {}
void RecorderModel::request(BoxHTTP::Command::Kind, std::int64_t,
                            const std::optional<std::string>&) {}

}  // namespace quillmere
