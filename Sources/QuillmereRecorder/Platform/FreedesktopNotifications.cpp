/*
 * Shows, replaces and closes desktop notifications through the session's notification service.
 * `shown_` ties the caller's identifiers to the numbers the server gives out: `add` fills it,
 * `remove` and the server's closed signal empty it, and a click is traced back through it. The
 * server's capabilities are kept between calls, because they decide whether a body must be
 * escaped. Calls to the service block until it answers or the timeout passes.
 */
#include "QuillmereRecorder/Platform/FreedesktopNotifications.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

namespace quillmere {

namespace {

constexpr const char* interfaceName = "org.freedesktop.Notifications";
/// A call to the service waits at most this long: a hung service must not freeze the recorder.
constexpr int callTimeout = 5000;

QDBusMessage call(const QString& method) {
    return QDBusMessage::createMethodCall(FreedesktopNotifications::service,
                                          FreedesktopNotifications::path, interfaceName, method);
}

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(const QDBusConnection& bus) : bus_(bus) {
    // The slots are named by signature because QtDBus matches them to the signal's arguments, so
    // the parameter types must agree with what the service sends.
    bus_.connect(service, path, interfaceName, "ActionInvoked", this,
                 SLOT(actionInvoked(uint, QString)));
    bus_.connect(service, path, interfaceName, "NotificationClosed", this,
                 SLOT(notificationClosed(uint, uint)));
}

std::unique_ptr<FreedesktopNotifications>
FreedesktopNotifications::make(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface())
        return nullptr;
    const QString name = service;
    bool present = bus.interface()->isServiceRegistered(name).value();
    if (!present) {
        // A service that is not running may still be startable by the bus on the first call, so an
        // activatable name counts as present.
        const QDBusReply<QStringList> activatable = bus.interface()->call("ListActivatableNames");
        present = activatable.isValid() && activatable.value().contains(name);
    }
    if (!present)
        return nullptr;
    return std::unique_ptr<FreedesktopNotifications>(new FreedesktopNotifications(bus));
}

std::unique_ptr<FreedesktopNotifications> FreedesktopNotifications::make() {
    return make(QDBusConnection::sessionBus());
}

// Absent means that the service gave no valid answer, which differs from an answer with an empty
// list.
std::optional<QStringList> FreedesktopNotifications::capabilities() {
    const QDBusReply<QStringList> reply =
        bus_.call(call("GetCapabilities"), QDBus::Block, callTimeout);
    if (!reply.isValid())
        return std::nullopt;
    return reply.value();
}

NotificationCenter::Authorization FreedesktopNotifications::authorization() {
    // A server started since may read bodies differently: its answer replaces the kept one.
    capabilities_ = capabilities();
    return capabilities_ ? Authorization::authorized : Authorization::other;
}

QString FreedesktopNotifications::bodyText(const std::string& body,
                                           const QStringList& capabilities) {
    QString text = QString::fromStdString(body);
    if (!capabilities.contains("body-markup"))
        return text;
    // The ampersand has to go first, or it would escape the entities made after it. "a<b & c"
    // becomes "a<b &amp; c" and then "a&lt;b &amp; c"; in the other order "<" would end as
    // "&amp;lt;".
    text.replace('&', "&amp;");
    text.replace('<', "&lt;");
    text.replace('>', "&gt;");
    return text;
}

bool FreedesktopNotifications::add(const Request& request) {
    const auto known = shown_.find(request.identifier);
    // Zero asks the server for a new notification. A known number replaces the one on screen, so
    // one identifier does not pile up.
    const uint replaces = known == shown_.end() ? 0u : known->second;
    QVariantMap hints;
    hints.insert("suppress-sound", true);
    // Where the server groups by category, the thread becomes the category.
    hints.insert("category",
                 QString("x-quillmere.") + QString::fromStdString(request.threadIdentifier));
    // Asked only when no answer is kept. If this fails, the body goes out as it is and the next
    // call asks again.
    if (!capabilities_)
        capabilities_ = capabilities();
    QDBusMessage message = call("Notify");
    // Actions are pairs of key and label, here "default" with an empty label. The final -1 leaves
    // the display time to the server.
    message << QString(appName) << replaces << QString() << QString::fromStdString(request.title)
            << bodyText(request.body, capabilities_.value_or(QStringList()))
            << QStringList{"default", QString()} << hints << static_cast<int>(-1);
    const QDBusReply<uint> reply = bus_.call(message, QDBus::Block, callTimeout);
    if (!reply.isValid())
        return false;
    // The returned number is stored even after a replacement, so that later calls and signals use
    // the one the server gave last.
    shown_[request.identifier] = reply.value();
    return true;
}

void FreedesktopNotifications::remove(const std::vector<std::string>& identifiers) {
    for (const auto& identifier : identifiers) {
        const auto it = shown_.find(identifier);
        if (it == shown_.end())
            continue;
        QDBusMessage message = call("CloseNotification");
        message << it->second;
        // The reply is not looked at: the entry is forgotten either way, and a closed signal
        // arriving later finds nothing to erase.
        bus_.call(message, QDBus::Block, callTimeout);
        shown_.erase(it);
    }
}

void FreedesktopNotifications::setOnClick(std::function<void(const std::string&)> onClick) {
    onClick_ = std::move(onClick);
}

// The signal also reaches this object for other programs' notifications. Their numbers are not in
// `shown_` unless they match one of ours, so they are ignored.
void FreedesktopNotifications::actionInvoked(uint id, const QString&) {
    // Every action of ours is the notification itself (the "default" one).
    for (const auto& [identifier, number] : shown_)
        if (number == id) {
            if (onClick_)
                onClick_(identifier);
            return;
        }
}

// Forgetting the number makes the next `add` with this identifier open a new notification instead
// of replacing one that is gone.
void FreedesktopNotifications::notificationClosed(uint id, uint) {
    for (auto it = shown_.begin(); it != shown_.end(); ++it)
        if (it->second == id) {
            shown_.erase(it);
            return;
        }
}

}  // namespace quillmere
