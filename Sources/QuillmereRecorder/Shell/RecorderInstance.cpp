/*
 * Turns a data root into socket paths and wraps the shared single-instance socket, so that a later
 * launch's message arrives as a call of `onHandOver`. The static functions compute the paths, a
 * constructor takes them, and `start` then settles this process's role.
 */
#include "QuillmereRecorder/Shell/RecorderInstance.hpp"

#include <string>
#include <utility>

namespace quillmere {

std::optional<std::filesystem::path>
RecorderInstance::fallbackFolder(const std::filesystem::path& temporary) {
    return SingleInstance::fallbackFolder(temporary);
}

std::vector<std::filesystem::path>
RecorderInstance::socketPaths(const std::filesystem::path& dataRoot,
                              const std::vector<std::filesystem::path>& folders) {
    return SingleInstance::socketPaths("quillmere-recorder", dataRoot, folders);
}

std::optional<std::filesystem::path>
RecorderInstance::socketPath(const std::filesystem::path& dataRoot, const char* runtimeDir) {
    std::vector<std::filesystem::path> folders;
    // A given `runtimeDir` that is refused leaves `folders` empty: the other socket folders are
    // not tried in its place.
    if (runtimeDir) {
        if (auto folder = SingleInstance::runtimeFolder(runtimeDir))
            folders.push_back(std::move(*folder));
    } else {
        folders = SingleInstance::socketFolders();
    }
    const auto sockets = socketPaths(dataRoot, folders);
    if (sockets.empty())
        return std::nullopt;
    return sockets.front();
}

RecorderInstance::RecorderInstance(std::vector<std::filesystem::path> sockets, QObject* parent)
    : QObject(parent), instance_(std::move(sockets)) {
    // `onHandOver` is looked up at each message, so it may be set after construction; a message
    // that comes while it is empty is dropped.
    instance_.onMessage = [this](const std::vector<std::string>&) {
        if (onHandOver)
            onHandOver();
    };
}

RecorderInstance::RecorderInstance(std::optional<std::filesystem::path> socket, QObject* parent)
    : RecorderInstance(
          socket ? std::vector{std::move(*socket)} : std::vector<std::filesystem::path>{}, parent) {
}

RecorderInstance::~RecorderInstance() = default;

RecorderInstance::Role RecorderInstance::start() { return instance_.start({}); }

}  // namespace quillmere
