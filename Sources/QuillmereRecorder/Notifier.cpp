/*
 * Posts and withdraws desktop notifications once the service's permission is known, and turns
 * clicks into settings anchors. The service, the callbacks and the last permission read sit in one
 * shared state; `refresh` finds a service and reads the permission, and `settle` builds on it by
 * asking the user. `deliver` and `test` post only after `settle` reports that notifications are
 * allowed.
 */
#include "QuillmereRecorder/Notifier.hpp"

#include <utility>

namespace quillmere {

struct Notifier::State {
    std::unique_ptr<NotificationCenter> center;
    FindCenter find;
    std::function<void(const std::string& anchor)> openPrivacy;
    Permission permission = Permission::unknown;

    void attach(std::unique_ptr<NotificationCenter> found) {
        center = std::move(found);
        if (center)
            center->setOnClick([open = openPrivacy](const std::string& id) {
                const auto anchor = anchorFor(id);
                if (!anchor.empty() && open)
                    open(anchor);
            });
    }

    Permission refresh() {
        if (!center && find)
            attach(find());
        // Read afresh on every call, so a change the user made in the desktop settings is noticed.
        permission = center ? permissionOf(center->authorization()) : Permission::unknown;
        return permission;
    }

    Permission settle() {
        refresh();
        // Only an undecided permission leads to a question; a denial is returned as it is. The
        // second `refresh` stores the answer, which may still be undecided.
        if (permission == Permission::notDetermined && center) {
            center->requestAuthorization();
            refresh();
        }
        return permission;
    }
};

Notifier::Notifier(std::unique_ptr<NotificationCenter> center, std::shared_ptr<MainExecutor> main,
                   std::function<void(const std::string& anchor)> openPrivacy, FindCenter find)
    : state_(std::make_shared<State>()), main_(std::move(main)) {
    state_->find = std::move(find);
    // Must be set before `attach`, which copies it into the click handler; in the other order
    // clicks would open nothing.
    state_->openPrivacy = std::move(openPrivacy);
    state_->attach(std::move(center));
}

Notifier::~Notifier() {
    // Detaches the click handler while the service object still exists.
    if (state_->center)
        state_->center->setOnClick(nullptr);
}

bool Notifier::hasCenter() const { return state_->center != nullptr; }

Notifier::Permission Notifier::permission() const { return state_->permission; }

Notifier::Permission Notifier::refreshPermission() { return state_->refresh(); }

Notifier::Permission Notifier::settlePermission() { return state_->settle(); }

void Notifier::deliver(const std::vector<std::string>& withdraw, const std::vector<Alert>& post) {
    // Without a service one is looked for only when there is something to post.
    if (!state_->center && !post.empty())
        state_->refresh();
    NotificationCenter* center = state_->center.get();
    if (!center)
        return;
    // Withdrawing happens now and posting in a later task, so an identifier in both lists is taken
    // down first and then shown anew.
    if (!withdraw.empty())
        center->remove(withdraw);
    if (post.empty())
        return;
    // The task owns a copy of the alerts, because the caller's list may be gone when it runs, and
    // does nothing once the notifier is destroyed.
    main_->post([weak = std::weak_ptr<State>(state_), post] {
        const auto state = weak.lock();
        if (!state || state->settle() != Permission::allowed)
            return;
        // The service is not null here: without one `settle` returns `unknown`, which ended the
        // task above.
        for (const auto& alert : post)
            state->center->add(request(alert));  // a refused one does not hold up the rest
    });
}

bool Notifier::test() {
    if (state_->settle() != Permission::allowed)
        return false;
    return state_->center->add(request({testIdentifier, testTitle, testBody}));
}

NotificationCenter::Request Notifier::request(const Alert& alert) {
    return {alert.identifier, alert.title, alert.body, threadIdentifier};
}

Notifier::Permission Notifier::permissionOf(NotificationCenter::Authorization authorization) {
    switch (authorization) {
    case NotificationCenter::Authorization::authorized:
        return Permission::allowed;
    case NotificationCenter::Authorization::denied:
        return Permission::denied;
    case NotificationCenter::Authorization::notDetermined:
        return Permission::notDetermined;
    // A state of the service with no counterpart here becomes `unknown`, and nothing is posted.
    case NotificationCenter::Authorization::other:
        break;
    }
    return Permission::unknown;
}

std::string Notifier::anchorFor(const std::string& identifier) {
    if (identifier == "watch.micSilent")
        return "Privacy_Microphone";
    if (identifier == "watch.systemSilent")
        return "Privacy_ScreenCapture";
    // An empty anchor makes the click handler do nothing, as for the test notification.
    return {};
}

}  // namespace quillmere
