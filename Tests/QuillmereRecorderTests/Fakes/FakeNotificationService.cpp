/*
 * Answers notification calls by writing them to a log shared with the test, holding the log's
 * mutex in each slot.
 */
#include "QuillmereRecorderTests/Fakes/FakeNotificationService.hpp"

namespace quillmere::testing {

uint FakeNotificationService::Notify(const QString& app, uint replaces, const QString&,
                                     const QString& summary, const QString& body,
                                     const QStringList& actions, const QVariantMap& hints, int) {
    std::lock_guard guard(log_.lock);
    // A replacement keeps the id it names and leaves the counter alone: replaces 7 returns 7,
    // while 0 on a new service returns 1.
    const uint id = replaces ? replaces : ++last_;
    log_.notified.push_back({app, replaces, summary, body, actions, hints, id});
    return id;
}

void FakeNotificationService::CloseNotification(uint id) {
    std::lock_guard guard(log_.lock);
    log_.closed.push_back(id);
}

QStringList FakeNotificationService::GetCapabilities() {
    std::lock_guard guard(log_.lock);
    return log_.capabilities;
}

}  // namespace quillmere::testing
