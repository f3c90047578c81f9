#include "QuillmereRecorder/Shell/RecorderInstance.hpp"

#include <QLocalServer>
#include <QLocalSocket>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QuillmereTransfer/BoxSigning.hpp"

namespace quillmere {

namespace {

/// How long a later launch waits for the running recorder to take its connection.
constexpr int handOverMilliseconds = 3000;

/// Holds an exclusive lock on a file for the life of the object.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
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
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::getuid();
}

bool handOver(const std::filesystem::path& socket) {
    QLocalSocket connection;
    connection.connectToServer(QString::fromStdString(socket.string()));
    if (!connection.waitForConnected(handOverMilliseconds))
        return false;
    connection.disconnectFromServer();
    if (connection.state() != QLocalSocket::UnconnectedState)
        connection.waitForDisconnected(handOverMilliseconds);
    return true;
}

}  // namespace

std::optional<std::filesystem::path>
RecorderInstance::socketPath(const std::filesystem::path& dataRoot, const char* runtimeDir) {
    const char* value = runtimeDir ? runtimeDir : std::getenv("XDG_RUNTIME_DIR");
    if (!value || !*value)
        return std::nullopt;
    const std::filesystem::path folder(value);
    if (!folder.is_absolute())
        return std::nullopt;
    struct stat facts {};
    if (::stat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode) ||
        facts.st_uid != ::getuid() || (facts.st_mode & 077) != 0)
        return std::nullopt;
    // The root's own path may be too long for a socket name; its digest names it instead.
    std::string root = std::filesystem::absolute(dataRoot).lexically_normal().string();
    // "/data/a/" is the same root as "/data/a".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    const std::string digest = BoxHTTP::sha256Hex(
        ByteView(reinterpret_cast<const std::uint8_t*>(root.data()), root.size()));
    return folder / ("quillmere-recorder-" + digest.substr(0, 16) + ".socket");
}

RecorderInstance::RecorderInstance(std::optional<std::filesystem::path> socket, QObject* parent)
    : QObject(parent), socket_(std::move(socket)) {}

RecorderInstance::~RecorderInstance() = default;

RecorderInstance::Role RecorderInstance::start() {
    if (!socket_)
        return Role::alone;
    FileLock lock(std::filesystem::path(socket_->string() + ".lock"));
    if (handOver(*socket_))
        return Role::handedOver;
    const QString name = QString::fromStdString(socket_->string());
    // Nobody answered: a socket left by a recorder that died is in the way.
    QLocalServer::removeServer(name);
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(name)) {
        delete server;
        return Role::alone;
    }
    server_ = server;
    connect(server_, &QLocalServer::newConnection, this, &RecorderInstance::accept);
    return Role::primary;
}

void RecorderInstance::accept() {
    while (QLocalSocket* connection = server_->nextPendingConnection()) {
        const bool ours = peerIsThisUser(*connection);
        connection->abort();
        connection->deleteLater();
        if (ours && onHandOver)
            onHandOver();
    }
}

}  // namespace quillmere
