/*
 * Tracks whether a system tray can show icons, drawing on two sources: the owner of an X selection
 * and a status notifier host on the session bus. The constructor sets up each source that applies
 * and takes a first reading. After that, X events arrive through a socket notifier and bus signals
 * through Qt, and each refreshes its own state, xOwner_ or busTray_. Both paths end in update(),
 * which compares the combined answer with last_ and emits only on a change.
 */
#include "QuillmereUI/Desktop/DesktopTrayWatch.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <cstdlib>
#include <string>

#include <xcb/xcb.h>

namespace quillmere {

namespace {

const QString notifierService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString notifierPath = QStringLiteral("/StatusNotifierWatcher");

struct ConnectionClose {
    void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionClose>;

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
    // The 0 asks the server to create the atom if it doesn't exist yet, so a selection can be
    // watched before a tray has used its name. No reply gives XCB_ATOM_NONE.
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

}  // namespace

// Held by x_ only while the X connection works; x_ stays null when X isn't watched or setup fails,
// and is reset when the display is lost.
struct DesktopTrayWatch::X {
    Connection connection;
    xcb_window_t root = 0;
    xcb_atom_t selection = XCB_ATOM_NONE;
    xcb_atom_t manager = XCB_ATOM_NONE;

    /// The selection's owner now, 0 for none.
    xcb_window_t owner() const {
        xcb_connection_t* c = connection.get();
        auto* reply =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        const xcb_window_t value = reply ? reply->owner : 0;
        std::free(reply);
        return value;
    }
};

DesktopTrayWatch::DesktopTrayWatch(QObject* parent) : DesktopTrayWatch(Options(), parent) {}

DesktopTrayWatch::DesktopTrayWatch(Options options, QObject* parent)
    : TrayWatch(parent), options_(std::move(options)) {
    if (!options_.iconsShown)
        options_.iconsShown = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // An explicit option wins; otherwise X is watched only when Qt itself runs on xcb.
    const bool watchX = options_.watchX.value_or(
        QGuiApplication::platformName().compare("xcb", Qt::CaseInsensitive) == 0);

    if (watchX) {
        int screenNumber = 0;
        Connection connection(
            xcb_connect(options_.display ? options_.display->c_str() : nullptr, &screenNumber));
        xcb_connection_t* c = connection.get();
        if (!xcb_connection_has_error(c)) {
            xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
            // Steps to the screen the display name selects: ":0.1" gives screenNumber 1, so one
            // step, and the selection _NET_SYSTEM_TRAY_S1.
            for (int i = 0; i < screenNumber && screens.rem; ++i)
                xcb_screen_next(&screens);
            if (screens.rem) {
                x_ = std::make_unique<X>();
                x_->root = screens.data->root;
                x_->selection = atom(c, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
                x_->manager = atom(c, "MANAGER");
                // A tray manager that takes the selection says so to the root window's
                // structure listeners (the manager-selection convention).
                const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                // Selected before the owner is first asked for, so a tray starting in between is
                // either found as owner or announced by an event.
                xcb_change_window_attributes(c, x_->root, XCB_CW_EVENT_MASK, &mask);
                // The move leaves c valid, since it's the same pointer, and must come before
                // owner(), which reads the connection from x_.
                x_->connection = std::move(connection);
                xNotifier_ =
                    new QSocketNotifier(xcb_get_file_descriptor(c), QSocketNotifier::Read, this);
                connect(xNotifier_, &QSocketNotifier::activated, this, &DesktopTrayWatch::readX);
                watchOwner(x_->owner());
                // Waiting for the replies above may already have queued events, for which the
                // notifier wouldn't fire.
                readX();
            }
        }
    }

    if (options_.watchBus) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            auto* watcher = new QDBusServiceWatcher(notifierService, bus,
                                                    QDBusServiceWatcher::WatchForOwnerChange, this);
            connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                    [this] { checkBus(); });
            // A panel may start the watcher first and register its host a moment later.
            bus.connect(notifierService, notifierPath, notifierService,
                        "StatusNotifierHostRegistered", this, SLOT(checkBusSlot()));
            bus.connect(notifierService, notifierPath, notifierService,
                        "StatusNotifierHostUnregistered", this, SLOT(checkBusSlot()));
            checkBus();
        }
    }
    last_ = available();
}

DesktopTrayWatch::~DesktopTrayWatch() = default;

bool DesktopTrayWatch::available() const {
    // One source is enough, and iconsShown() is asked only when a source reports a tray.
    return (xOwner_ != 0 || busTray_) && options_.iconsShown();
}

void DesktopTrayWatch::watchOwner(unsigned owner) {
    xcb_connection_t* c = x_->connection.get();
    // Its window's end is the tray's end. A window gone before the request arrives is seen by
    // asking once more after it.
    while (owner != 0) {
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, owner, XCB_CW_EVENT_MASK, &mask);
        // The server handles requests in order, so an unchanged owner here was alive when its
        // events were selected. If A has given way to B, the loop repeats for B; with no owner
        // left it ends at 0.
        const xcb_window_t again = x_->owner();
        if (again == owner)
            break;
        owner = again;
    }
    xOwner_ = owner;
}

void DesktopTrayWatch::readX() {
    if (!x_)
        return;
    xcb_connection_t* c = x_->connection.get();
    if (xcb_connection_has_error(c)) {
        // The display went away, and with it its tray.
        xNotifier_->setEnabled(false);
        // Closes the descriptor the notifier watches, hence the notifier is disabled first.
        x_.reset();
        xOwner_ = 0;
        update();
        return;
    }
    // Replies read on the way may have queued events without the socket saying so, so the
    // queue is emptied until nothing is left in it.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        // The top bit marks events sent by another client, as tray announcements are: 161 & 0x7f
        // gives 33, XCB_CLIENT_MESSAGE.
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
            if (message->type == x_->manager && message->format == 32 &&
                message->data.data32[1] == x_->selection)
                watchOwner(x_->owner());
        } else if (type == XCB_DESTROY_NOTIFY) {
            const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
            // Earlier owners' windows can still report their end, so only the current one counts.
            if (destroyed->window == xOwner_)
                watchOwner(x_->owner());
        }
        std::free(event);
    }
    xcb_flush(c);
    update();
}

void DesktopTrayWatch::checkBus() {
    QDBusMessage ask = QDBusMessage::createMethodCall(notifierService, notifierPath,
                                                      "org.freedesktop.DBus.Properties", "Get");
    ask << notifierService << QStringLiteral("IsStatusNotifierHostRegistered");
    // Short: a watcher that hangs must not hold the interface for long.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(ask, QDBus::Block, 2000);
    // The property arrives wrapped in a D-Bus variant. An error, a timeout or an empty reply
    // counts as no host.
    busTray_ = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
               qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
    update();
}

void DesktopTrayWatch::checkBusSlot() { checkBus(); }

void DesktopTrayWatch::update() {
    // Losing one source while the other still has a tray leaves the answer true, so nothing is
    // emitted.
    const bool now = available();
    if (now == last_)
        return;
    last_ = now;
    emit availabilityChanged(now);
}

}  // namespace quillmere
