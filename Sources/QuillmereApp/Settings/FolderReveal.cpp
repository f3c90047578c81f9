#include "QuillmereApp/Settings/FolderReveal.hpp"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QStringList>

namespace quillmere {

FolderReveal FolderReveal::system() {
    FolderReveal reveal;
    reveal.showItems = [](const QString& itemURL) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return false;
        QDBusInterface manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", bus);
        if (!manager.isValid())
            return false;
        QDBusMessage reply = manager.call("ShowItems", QStringList{itemURL}, QString());
        return reply.type() == QDBusMessage::ReplyMessage;
    };
    reveal.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return reveal;
}

void FolderReveal::operator()(const std::filesystem::path& item) const {
    if (item.empty())
        return;
    const QString path = QString::fromStdString(item.string());
    if (showItems && showItems(QUrl::fromLocalFile(path).toString()))
        return;
    if (openURL)
        openURL(QUrl::fromLocalFile(QString::fromStdString(item.parent_path().string())));
}

}  // namespace quillmere
