#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include "QuillmereRecorder/NotificationCenter.hpp"

namespace quillmere {

/// The notification centre of the freedesktop desktops: "org.freedesktop.Notifications" on the
/// session bus. The service hands out its own numbers; the identifier of each posted request is
/// mapped to the service's number, so that a repost replaces the shown one and a withdrawal
/// closes it. There is no permission to ask for: a service that answers is allowed. Clicks
/// arrive as signals on the thread of the Qt event loop.
class FreedesktopNotifications : public QObject, public NotificationCenter {
    Q_OBJECT
public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";
    static constexpr const char* appName = "Quillmere Recorder";

    /// The centre on `bus`, or none when no notification service is there or can be started.
    static std::unique_ptr<FreedesktopNotifications> make(const QDBusConnection& bus);
    /// The same on the session bus.
    static std::unique_ptr<FreedesktopNotifications> make();

    Authorization authorization() override;
    void requestAuthorization() override {}
    bool add(const Request& request) override;
    void remove(const std::vector<std::string>& identifiers) override;
    void setOnClick(std::function<void(const std::string& identifier)> onClick) override;

    /// The body as sent to a service with these capabilities: a service that reads markup in
    /// bodies ("body-markup") gets "&", "<" and ">" escaped, so that our texts (which hold names
    /// from outside) show as written.
    static QString bodyText(const std::string& body, const QStringList& capabilities);

private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    explicit FreedesktopNotifications(const QDBusConnection& bus);

    /// Asks the service what it can do; none when it does not answer.
    std::optional<QStringList> capabilities();

    QDBusConnection bus_;
    /// What the service said it can do, asked once for the first notification.
    std::optional<QStringList> capabilities_;
    std::map<std::string, uint> shown_;  // identifier → the service's number
    std::function<void(const std::string&)> onClick_;
};

}  // namespace quillmere
