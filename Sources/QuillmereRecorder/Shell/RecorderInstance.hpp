#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>

#include "QuillmereUI/SingleInstance.hpp"

namespace quillmere {

/// One recorder application per user and data root: the shared single-instance socket, named
/// after the data root. A later launch on the same root connects, which asks the running one to
/// show its main window, and ends.
class RecorderInstance : public QObject {
    Q_OBJECT

public:
    using Role = SingleInstance::Role;

    /// The socket for `dataRoot` in `runtimeDir`; none when that is not a private folder of this
    /// user. Without `runtimeDir` the folder is `$XDG_RUNTIME_DIR`, or when that is unusable the
    /// private folder `fallbackFolder` keeps in the temporary folder, so that a session without
    /// a runtime folder still hands over instead of starting a second recorder.
    static std::optional<std::filesystem::path> socketPath(const std::filesystem::path& dataRoot,
                                                           const char* runtimeDir = nullptr);

    /// "quillmere-<uid>" in `temporary`, made with mode 0700 when missing; none when it cannot be
    /// made, or what is there is not a folder of this user closed to others (never a link).
    static std::optional<std::filesystem::path>
    fallbackFolder(const std::filesystem::path& temporary);

    /// `socket` empty: every `start` runs alone.
    explicit RecorderInstance(std::optional<std::filesystem::path> socket,
                              QObject* parent = nullptr);
    ~RecorderInstance() override;

    /// Hands over to the running recorder, or becomes it (see `SingleInstance::start`).
    Role start();

    /// Called on the main thread each time a later launch handed over.
    std::function<void()> onHandOver;

private:
    SingleInstance instance_;
};

}  // namespace quillmere
