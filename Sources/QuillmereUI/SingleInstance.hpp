#pragma once

#include <QObject>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace quillmere {

/// One running application per user and data root. The first launch listens on local sockets
/// in the user's private folders (reachable by that user only); a later launch connects, hands
/// over the URLs it was started with (none: "show the main window") and ends. A message is one URL
/// per line; connections from another user are closed unread.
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

    /// "quillmere-<uid>" in `temporary`, made with mode 0700 when missing; none when it cannot be
    /// made, or what is there is not a folder of this user closed to others (never a link). A
    /// session without a runtime folder (a login over ssh, a user service) keeps its sockets
    /// here.
    static std::optional<std::filesystem::path>
    fallbackFolder(const std::filesystem::path& temporary);

    /// The longest path a local socket can have: the system's `sun_path`, less its closing
    /// NUL.
    static constexpr std::size_t longestSocketPath = 107;

    /// A short private folder for the sockets of `folder` when their paths would be longer
    /// than `longestSocketPath` there: "quillmere-<uid>-<12 hex digits of the SHA-256 of the
    /// folder's path>" in `base`, made and checked as `fallbackFolder` does its folder; none
    /// when it cannot be used.
    static std::optional<std::filesystem::path>
    shortFolder(const std::filesystem::path& folder, const std::filesystem::path& base = "/tmp");

    /// The folders this user's sockets live in, in the order a launch tries them: the runtime
    /// folder when it is fit (see `runtimeFolder`), then the fallback folder in `temporary` (by
    /// default the system's temporary folder) when that is fit. A running instance listens in
    /// each of them, so launches with and without a runtime folder meet at the fallback one.
    static std::vector<std::filesystem::path>
    socketFolders(const char* runtimeDir = nullptr,
                  const std::optional<std::filesystem::path>& temporary = std::nullopt);

    /// The socket of `application` for `dataRoot` in each of `folders`:
    /// "<application>-<16 hex digits>.socket", the digits from the SHA-256 of the canonical
    /// root, so that a root reached through a link or with a trailing "/" is the same instance
    /// (the root's own path may be too long for a socket name). Where that path would be too
    /// long for a socket, it stands in the folder's `shortFolder` instead; a folder with no
    /// usable short folder gives no socket.
    static std::vector<std::filesystem::path>
    socketPaths(std::string_view application, const std::filesystem::path& dataRoot,
                const std::vector<std::filesystem::path>& folders);

    /// `sockets` empty: every `start` runs alone.
    explicit SingleInstance(std::vector<std::filesystem::path> sockets, QObject* parent = nullptr);
    /// One socket, or none (every `start` runs alone).
    explicit SingleInstance(std::optional<std::filesystem::path> socket, QObject* parent = nullptr);
    ~SingleInstance() override;

    /// Hands `urls` to the running instance at any of the sockets, or becomes it by listening
    /// on every one it can. The check and the listening happen under a lock file beside the
    /// last socket (the fallback folder's, which every launch of this user shares), so two
    /// launches at once make one instance.
    Role start(const std::vector<std::string>& urls);

    /// Sends one message to the instance listening at `socket`; true when it was delivered.
    static bool handOver(const std::filesystem::path& socket, const std::vector<std::string>& urls,
                         int timeoutMilliseconds = 3000);

    /// Called on the main thread for each message a later launch sent (empty: show the window).
    std::function<void(const std::vector<std::string>& urls)> onMessage;

private:
    void accept(QLocalServer* server);

    std::vector<std::filesystem::path> sockets_;
    std::vector<QLocalServer*> servers_;
};

}  // namespace quillmere
