/*
 * Asks the desktop's file manager over D-Bus to show an item, and falls back to opening the folder
 * that holds it. system() fills in the two callbacks; the call operator tries them in that order
 * and passes on whether one succeeded.
 */
#include "QuillmereApp/Settings/FolderReveal.hpp"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QProcess>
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
        // An error reply has another message type, so it comes back as false and the caller goes
        // on to open the folder.
        return reply.type() == QDBusMessage::ReplyMessage;
    };
    reveal.openURL = [](const QUrl& url) {
        // Qt hands the folder to xdg-open and counts it done once that started, also where no
        // program for folders is set and xdg-open then gives up: that is asked first.
        QProcess query;
        query.start("xdg-mime", {"query", "default", "inode/directory"});
        // A program that cannot start, runs past five seconds, crashes or fails counts as no
        // answer; so does a bare newline, which trims to empty.
        if (!query.waitForFinished(5000) || query.exitStatus() != QProcess::NormalExit ||
            query.exitCode() != 0 || query.readAllStandardOutput().trimmed().isEmpty()) {
            query.kill();
            query.waitForFinished(1000);
            return false;
        }
        return QDesktopServices::openUrl(url);
    };
    return reveal;
}

bool FolderReveal::operator()(const std::filesystem::path& item) const {
    if (item.empty())
        return false;
    const QString path = QString::fromStdString(item.string());
    // Either callback may be unset: it is tested before the call and then counts as a refusal.
    if (showItems && showItems(QUrl::fromLocalFile(path).toString()))
        return true;
    return openURL &&
           openURL(QUrl::fromLocalFile(QString::fromStdString(item.parent_path().string())));
}

}  // namespace quillmere
