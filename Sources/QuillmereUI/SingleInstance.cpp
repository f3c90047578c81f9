/*
 * Picks private folders, derives one socket path per folder from a data root, and uses those
 * sockets so that a second launch finds the first. The path functions are static and feed each
 * other: socketFolders gives the folders, socketPaths turns them into sockets, and the constructor
 * stores the result. start then probes every socket through handOver before it listens on any, all
 * under one file lock. On the listening side accept gathers the bytes of a connection and passes
 * them to onMessage once the sender disconnects.
 */
#include "QuillmereUI/SingleInstance.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillmere {

namespace {

/// Holds an exclusive lock on a file for the life of the object.
class FileLock {
public:
    // O_CLOEXEC matters because a flock lock belongs to the open file: a child program that
    // inherited the descriptor would keep the lock held after this object is gone.
    explicit FileLock(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        // Blocks until the other holder closes its descriptor.
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    // A copy would close the same descriptor a second time.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        // Closing releases the lock. The file itself stays, since removing it would let one launch
        // lock a new file while another still waits on the old one.
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    int fd_;
};

bool peerIsThisUser(const QLocalSocket& connection) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const auto fd = static_cast<int>(connection.socketDescriptor());
    // Fails closed: without a descriptor or an answer from the kernel, the peer counts as another
    // user.
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::getuid();
}

}  // namespace

std::optional<std::filesystem::path> SingleInstance::runtimeFolder(const char* runtimeDir) {
    // Only a null argument falls back to the environment; an empty string is taken as given and
    // yields none.
    const char* value = runtimeDir ? runtimeDir : std::getenv("XDG_RUNTIME_DIR");
    if (!value || !*value)
        return std::nullopt;
    const std::filesystem::path folder(value);
    if (!folder.is_absolute())
        return std::nullopt;
    struct stat facts {};
    // The mask 077 picks the group and other bits: mode 0700 passes, while 0750 leaves 050 and is
    // refused. Unlike privateFolder, stat follows a link and judges its target.
    if (::stat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode) ||
        facts.st_uid != ::getuid() || (facts.st_mode & 077) != 0)
        return std::nullopt;
    return folder;
}

// The header states the number without including the system's socket header; this stops the build
// where the two differ.
static_assert(SingleInstance::longestSocketPath == sizeof(sockaddr_un::sun_path) - 1);

namespace {

/// `folder`, made with mode 0700 when missing; none when it cannot be made, or what is there
/// is not a folder of this user closed to others (never a link).
std::optional<std::filesystem::path> privateFolder(const std::filesystem::path& folder) {
    // mkdir fails on anything already there, a link included; lstat then judges what it is.
    ::mkdir(folder.c_str(), 0700);
    struct stat facts {};
    if (::lstat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode) ||
        facts.st_uid != ::getuid() || (facts.st_mode & 077) != 0)
        return std::nullopt;
    return folder;
}

}  // namespace

std::optional<std::filesystem::path>
SingleInstance::fallbackFolder(const std::filesystem::path& temporary) {
    return privateFolder(temporary / ("quillmere-" + std::to_string(::getuid())));
}

std::optional<std::filesystem::path>
SingleInstance::shortFolder(const std::filesystem::path& folder,
                            const std::filesystem::path& base) {
    // The digest depends only on the folder's path text, so the folder must be spelled the same in
    // each launch to lead to the same short folder.
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(folder.string()),
                                                       QCryptographicHash::Sha256)
                                  .toHex();
    return privateFolder(base / ("quillmere-" + std::to_string(::getuid()) + "-" +
                                 digest.left(12).toStdString()));
}

std::vector<std::filesystem::path>
SingleInstance::socketFolders(const char* runtimeDir,
                              const std::optional<std::filesystem::path>& temporary) {
    std::vector<std::filesystem::path> folders;
    if (auto runtime = runtimeFolder(runtimeDir))
        folders.push_back(std::move(*runtime));
    std::filesystem::path base;
    if (temporary) {
        base = *temporary;
    } else {
        std::error_code error;
        base = std::filesystem::temp_directory_path(error);
        if (error)
            return folders;
    }
    // The runtime folder may itself be the fallback folder, and is then listed once. The fallback
    // goes last because start puts its lock beside the last socket.
    if (auto fallback = fallbackFolder(base);
        fallback && (folders.empty() || *fallback != folders[0]))
        folders.push_back(std::move(*fallback));
    return folders;
}

std::vector<std::filesystem::path>
SingleInstance::socketPaths(std::string_view application, const std::filesystem::path& dataRoot,
                            const std::vector<std::filesystem::path>& folders) {
    std::error_code error;
    // The weak form also accepts a root that does not exist yet, resolving links in the part that
    // does.
    std::filesystem::path root = std::filesystem::weakly_canonical(dataRoot, error);
    if (error)
        root = std::filesystem::absolute(dataRoot, error);
    // Normalizing keeps a trailing slash, so the loop below strips it, but leaves "/" itself
    // whole.
    std::string text = root.lexically_normal().string();
    // "/data/a/" is the same root as "/data/a".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256)
            .toHex();
    const std::string name =
        std::string(application) + "-" + digest.left(16).toStdString() + ".socket";
    std::vector<std::filesystem::path> sockets;
    for (const auto& folder : folders) {
        // With a nine-letter application the name has 9 + 1 + 16 + 7 = 33 bytes, so a folder of 80
        // bytes gives 80 + 1 + 33 = 114, over the limit of 107.
        std::filesystem::path socket = folder / name;
        // A deep folder (a long TMPDIR, a runtime folder inside one) has no room for the name:
        // its sockets go to a short folder named after it, which every launch finds alike.
        if (socket.string().size() > longestSocketPath) {
            const auto short_ = shortFolder(folder);
            if (!short_)
                continue;
            socket = *short_ / name;
        }
        // A path listed twice would make start remove the socket it had just begun to listen on.
        if (std::find(sockets.begin(), sockets.end(), socket) == sockets.end())
            sockets.push_back(std::move(socket));
    }
    return sockets;
}

SingleInstance::SingleInstance(std::vector<std::filesystem::path> sockets, QObject* parent)
    : QObject(parent), sockets_(std::move(sockets)) {}

SingleInstance::SingleInstance(std::optional<std::filesystem::path> socket, QObject* parent)
    : QObject(parent) {
    if (socket)
        sockets_.push_back(std::move(*socket));
}

SingleInstance::~SingleInstance() = default;

// The timeout applies to each wait separately, so one call can take up to about three times as
// long.
bool SingleInstance::handOver(const std::filesystem::path& socket,
                              const std::vector<std::string>& urls, int timeoutMilliseconds) {
    QLocalSocket connection;
    connection.connectToServer(QString::fromStdString(socket.string()));
    if (!connection.waitForConnected(timeoutMilliseconds))
        return false;
    QByteArray message;
    for (const auto& url : urls) {
        // A line break inside a URL would split it into two messages.
        if (url.find('\n') != std::string::npos || url.find('\r') != std::string::npos)
            continue;
        message.append(url.data(), static_cast<qsizetype>(url.size()));
        message.append('\n');
    }
    // With nothing to write, connecting and disconnecting is itself the message: the receiver sees
    // an empty list.
    if (!message.isEmpty()) {
        connection.write(message);
        if (!connection.waitForBytesWritten(timeoutMilliseconds))
            return false;
    }
    connection.disconnectFromServer();
    if (connection.state() != QLocalSocket::UnconnectedState)
        connection.waitForDisconnected(timeoutMilliseconds);
    return true;
}

SingleInstance::Role SingleInstance::start(const std::vector<std::string>& urls) {
    if (sockets_.empty())
        return Role::alone;
    // Held until start returns, so a launch that waited here finds the winner already listening.
    FileLock lock(std::filesystem::path(sockets_.back().string() + ".lock"));
    for (const auto& socket : sockets_)
        if (handOver(socket, urls))
            return Role::handedOver;
    // Runs only after every socket failed to answer; removing one earlier could cut off a live
    // instance.
    for (const auto& socket : sockets_) {
        const QString name = QString::fromStdString(socket.string());
        // Nobody answered: a socket left by an instance that died is in the way.
        QLocalServer::removeServer(name);
        auto* server = new QLocalServer(this);
        // Must come before listen, which applies the access rights as it creates the socket.
        server->setSocketOptions(QLocalServer::UserAccessOption);
        if (!server->listen(name)) {
            delete server;
            continue;
        }
        servers_.push_back(server);
        connect(server, &QLocalServer::newConnection, this, [this, server] { accept(server); });
    }
    // One working socket is enough to be primary; a folder where listen failed is just skipped.
    return servers_.empty() ? Role::alone : Role::primary;
}

void SingleInstance::accept(QLocalServer* server) {
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* connection = server->nextPendingConnection()) {
        if (!peerIsThisUser(*connection)) {
            connection->abort();
            connection->deleteLater();
            continue;
        }
        // Both handlers below share the buffer and the flag, which live as long as either handler
        // does.
        auto buffer = std::make_shared<QByteArray>();
        auto overflow = std::make_shared<bool>(false);
        connect(connection, &QLocalSocket::readyRead, this, [connection, buffer, overflow] {
            buffer->append(connection->readAll());
            // Exactly 65536 bytes still pass; one more drops the whole message.
            if (buffer->size() > messageLimit) {
                *overflow = true;
                // abort can emit disconnected before it returns, so the flag is already set by
                // then.
                connection->abort();
            }
        });
        connect(connection, &QLocalSocket::disconnected, this,
                [this, connection, buffer, overflow] {
                    // Takes what arrived since the last readyRead, before the socket is scheduled
                    // for deletion.
                    buffer->append(connection->readAll());
                    connection->deleteLater();
                    if (*overflow || buffer->size() > messageLimit)
                        return;
                    std::vector<std::string> urls;
                    // "a\nb\n" splits into "a", "b" and an empty piece, which is dropped; an empty
                    // buffer gives no URLs.
                    for (const QByteArray& line : buffer->split('\n'))
                        if (!line.isEmpty())
                            urls.push_back(line.toStdString());
                    if (onMessage)
                        onMessage(urls);
                });
    }
}

}  // namespace quillmere
