#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <mutex>
#include <vector>

namespace quillmere::testing {

/// What the fake notification service was asked, read by the test from another thread.
struct ServiceLog {
    struct Notify {
        QString app;
        uint replaces;
        QString summary, body;
        QStringList actions;
        QVariantMap hints;
        uint id;
    };
    std::mutex lock;
    std::vector<Notify> notified;
    std::vector<uint> closed;
    /// What the service says it can do.
    QStringList capabilities{"actions", "body"};
};

/// A desktop notification service of our own, to be moved to a thread of its own so that the
/// adapter's blocking calls on the main thread get answered.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit FakeNotificationService(ServiceLog& log) : log_(log) {}

public slots:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout);
    void CloseNotification(uint id);
    QStringList GetCapabilities();

private:
    ServiceLog& log_;
    uint last_ = 0;
};

}  // namespace quillmere::testing
