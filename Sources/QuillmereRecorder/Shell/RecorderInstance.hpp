#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>

class QLocalServer;

namespace quillmere {

/// One recorder application per user and data root. The first launch listens on a local socket
/// in the user's runtime folder whose name is made from the data root; a later launch on the
/// same root connects, which asks the running one to show its main window, and ends.
/// Connections from another user are closed unanswered.
class RecorderInstance : public QObject {
    Q_OBJECT

public:
    enum class Role {
        /// This process listens: it is the recorder of this data root.
        primary,
        /// A running recorder took the hand-over; this process should end.
        handedOver,
        /// Neither (no usable runtime folder, or the socket could not be made): run alone; the
        /// working folder's lock still keeps the two apart.
        alone
    };

    /// The socket for `dataRoot` in `runtimeDir` (by default `$XDG_RUNTIME_DIR`); none when that
    /// is unset, not absolute, not a folder of this user or open to others.
    static std::optional<std::filesystem::path> socketPath(const std::filesystem::path& dataRoot,
                                                           const char* runtimeDir = nullptr);

    /// `socket` empty: every `start` runs alone.
    explicit RecorderInstance(std::optional<std::filesystem::path> socket,
                              QObject* parent = nullptr);
    ~RecorderInstance() override;

    /// Hands over to the running recorder, or becomes it. The check and the listening happen
    /// under a lock file beside the socket, so two launches at once make one recorder.
    Role start();

    /// Called on the main thread each time a later launch handed over.
    std::function<void()> onHandOver;

private:
    void accept();

    std::optional<std::filesystem::path> socket_;
    QLocalServer* server_ = nullptr;
};

}  // namespace quillmere
