#include "QuillmereRecorder/Notifier.hpp"

#include <utility>

namespace quillmere {

struct Notifier::State {
    std::unique_ptr<NotificationCenter> center;
    Permission permission = Permission::unknown;

    Permission refresh() {
        permission = center ? permissionOf(center->authorization()) : Permission::unknown;
        return permission;
    }

    Permission settle() {
        refresh();
        if (permission == Permission::notDetermined && center) {
            center->requestAuthorization();
            refresh();
        }
        return permission;
    }
};

Notifier::Notifier(std::unique_ptr<NotificationCenter> center, std::shared_ptr<MainExecutor> main,
                   std::function<void(const std::string& anchor)> openPrivacy)
    : state_(std::make_shared<State>()), main_(std::move(main)) {
    state_->center = std::move(center);
    center_ = state_->center.get();
    if (center_)
        center_->setOnClick([openPrivacy = std::move(openPrivacy)](const std::string& id) {
            const auto anchor = anchorFor(id);
            if (!anchor.empty() && openPrivacy)
                openPrivacy(anchor);
        });
}

Notifier::~Notifier() {
    if (center_)
        center_->setOnClick(nullptr);
}

Notifier::Permission Notifier::permission() const { return state_->permission; }

Notifier::Permission Notifier::refreshPermission() { return state_->refresh(); }

Notifier::Permission Notifier::settlePermission() { return state_->settle(); }

void Notifier::deliver(const std::vector<std::string>& withdraw, const std::vector<Alert>& post) {
    if (!center_)
        return;
    if (!withdraw.empty())
        center_->remove(withdraw);
    if (post.empty())
        return;
    main_->post([weak = std::weak_ptr<State>(state_), post] {
        const auto state = weak.lock();
        if (!state || state->settle() != Permission::allowed)
            return;
        for (const auto& alert : post)
            state->center->add(request(alert));  // a refused one does not hold up the rest
    });
}

bool Notifier::test() {
    if (!center_ || state_->settle() != Permission::allowed)
        return false;
    return center_->add(request({testIdentifier, testTitle, testBody}));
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
    return {};
}

}  // namespace quillmere
