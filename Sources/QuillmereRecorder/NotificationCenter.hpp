#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quillmere {

/// The desktop's notification service as the notifier uses it. Used on the main thread only.
class NotificationCenter {
public:
    /// What the service says about being allowed to show notifications.
    enum class Authorization { authorized, denied, notDetermined, other };

    struct Request {
        std::string identifier;  // a later request with the same identifier replaces this one
        std::string title;
        std::string body;
        std::string threadIdentifier;  // groups related notifications where the service can
        bool operator==(const Request&) const = default;
    };

    virtual ~NotificationCenter() = default;

    virtual Authorization authorization() = 0;
    /// Asks the user to allow alerts (no sound, no badge); the answer is read again afterwards.
    virtual void requestAuthorization() = 0;
    /// Shows the notification at once, without sound; true when the service took it.
    virtual bool add(const Request& request) = 0;
    /// Withdraws the shown notifications with these identifiers; unknown ones are skipped.
    virtual void remove(const std::vector<std::string>& identifiers) = 0;
    /// Told the identifier of a notification the user clicked, on the main thread.
    virtual void setOnClick(std::function<void(const std::string& identifier)> onClick) = 0;
};

}  // namespace quillmere
