#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuillmereUI/Desktop/TrayWatch.hpp"

class QSocketNotifier;

namespace quillmere {

/// The desktop's trays, followed as they come and go: the X system tray (the owner of the
/// selection `_NET_SYSTEM_TRAY_S<screen>`, announced by the MANAGER message on the root window
/// and gone with its window) and the freedesktop status-notifier tray (the D-Bus service
/// `org.kde.StatusNotifierWatcher` with a host registered). Qt's tray icon looks for a tray once,
/// when it is made; this is what tells the application to make it when a panel starts later.
class DesktopTrayWatch : public TrayWatch {
    Q_OBJECT

public:
    struct Options {
        /// Whether to follow the X tray. Default: when the application runs on X.
        std::optional<bool> watchX;
        /// The X display; none takes $DISPLAY.
        std::optional<std::string> display;
        /// Whether to follow the status-notifier tray on the session bus.
        bool watchBus = true;
        /// Whether an icon can be put into a tray that is there. Default: Qt's answer, asked
        /// only once a tray is there (Qt keeps its first answer about the session bus).
        std::function<bool()> iconsShown;
    };

    /// With the defaults.
    explicit DesktopTrayWatch(QObject* parent = nullptr);
    explicit DesktopTrayWatch(Options options, QObject* parent = nullptr);
    ~DesktopTrayWatch() override;

    bool available() const override;
    /// Whether the X tray's selection has an owner now.
    bool xTray() const { return xOwner_ != 0; }
    /// Whether a status-notifier host is registered now.
    bool busTray() const { return busTray_; }

private slots:
    void checkBusSlot();

private:
    struct X;
    void readX();
    void watchOwner(unsigned owner);
    void checkBus();
    void update();

    Options options_;
    std::unique_ptr<X> x_;
    QSocketNotifier* xNotifier_ = nullptr;
    unsigned xOwner_ = 0;
    bool busTray_ = false;
    bool last_ = false;
};

}  // namespace quillmere
