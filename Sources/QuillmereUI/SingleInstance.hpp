#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace quillmere {

/// One running application per user (and, for the recorder, per data root). The first launch
/// listens on a local socket in the user's runtime folder (reachable by that user only); a later
/// launch connects, hands over the URLs it was started with (none: "show the main window") and
/// ends. A message is one URL per line; connections from another user are closed unread.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Role {
        /// This process listens: it is the instance of this user.
        primary,
        /// A running instance took the URLs; this process should end.
        handedOver,
        /// Neither (no usable runtime folder, or the socket could not be made): run alone.
        alone
    };

    /// The longest message taken from one connection.
    static constexpr qint64 messageLimit = 64 * 1024;

    /// `runtimeDir` (by default `$XDG_RUNTIME_DIR`) when it is fit for a socket; none when it is
    /// unset, not absolute, not a folder of this user or open to others.
    static std::optional<std::filesystem::path> runtimeFolder(const char* runtimeDir = nullptr);

    /// The main application's socket in the runtime folder (see `runtimeFolder`).
    static std::optional<std::filesystem::path> socketPath(const char* runtimeDir = nullptr);

    /// `socket` empty: every `start` runs alone.
    explicit SingleInstance(std::optional<std::filesystem::path> socket, QObject* parent = nullptr);
    ~SingleInstance() override;

    /// Hands `urls` to the running instance, or becomes it. The check and the listening happen
    /// under a lock file beside the socket, so two launches at once make one instance.
    Role start(const std::vector<std::string>& urls);

    /// Sends one message to the instance listening at `socket`; true when it was delivered.
    static bool handOver(const std::filesystem::path& socket, const std::vector<std::string>& urls,
                         int timeoutMilliseconds = 3000);

    /// Called on the main thread for each message a later launch sent (empty: show the window).
    std::function<void(const std::vector<std::string>& urls)> onMessage;

private:
    void accept();

    std::optional<std::filesystem::path> socket_;
    QLocalServer* server_ = nullptr;
};

}  // namespace quillmere
