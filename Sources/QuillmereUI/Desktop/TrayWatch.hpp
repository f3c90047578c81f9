#pragma once

#include <QObject>

namespace quillmere {

/// Whether the desktop has a tray that shows application icons, followed over the session: a
/// panel started after the program brings its tray later, and one restarted takes it away for a
/// while. Implemented by `DesktopTrayWatch`; tests use a fake of their own.
class TrayWatch : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    /// Whether a tray is there now.
    virtual bool available() const = 0;

signals:
    /// The tray came or went; `available()` gives the new answer.
    void availabilityChanged(bool available);
};

}  // namespace quillmere
