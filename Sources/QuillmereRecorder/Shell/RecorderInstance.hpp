#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "QuillmereUI/SingleInstance.hpp"

namespace quillmere {

/// One recorder application per user and data root: the shared single-instance socket, named
/// after the data root. A later launch on the same root connects, which asks the running one to
/// show its main window, and ends.
class RecorderInstance : public QObject {
    Q_OBJECT

public:
    using Role = SingleInstance::Role;

    /// The recorder's sockets for `dataRoot` in `folders` (by default every folder this user's
    /// sockets live in, see `SingleInstance::socketFolders`): a launch with and one without
    /// `$XDG_RUNTIME_DIR`, or one through a link to the root, find the same recorder.
    static std::vector<std::filesystem::path> socketPaths(
        const std::filesystem::path& dataRoot,
        const std::vector<std::filesystem::path>& folders = SingleInstance::socketFolders());

    /// The first of the sockets for `dataRoot`; with `runtimeDir`, the one in that folder only,
    /// none when it is not a private folder of this user.
    static std::optional<std::filesystem::path> socketPath(const std::filesystem::path& dataRoot,
                                                           const char* runtimeDir = nullptr);

    /// The private fallback folder in `temporary` (see `SingleInstance::fallbackFolder`).
    static std::optional<std::filesystem::path>
    fallbackFolder(const std::filesystem::path& temporary);

    /// `sockets` empty: every `start` runs alone.
    explicit RecorderInstance(std::vector<std::filesystem::path> sockets,
                              QObject* parent = nullptr);
    /// One socket, or none (every `start` runs alone).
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
