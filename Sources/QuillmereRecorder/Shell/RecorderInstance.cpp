#include "QuillmereRecorder/Shell/RecorderInstance.hpp"

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "QuillmereTransfer/BoxSigning.hpp"

namespace quillmere {

std::optional<std::filesystem::path>
RecorderInstance::fallbackFolder(const std::filesystem::path& temporary) {
    const auto folder = temporary / ("quillmere-" + std::to_string(::getuid()));
    // mkdir fails on anything already there, a link included; lstat then judges what it is.
    ::mkdir(folder.c_str(), 0700);
    struct stat facts {};
    if (::lstat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode) ||
        facts.st_uid != ::getuid() || (facts.st_mode & 077) != 0)
        return std::nullopt;
    return folder;
}

std::optional<std::filesystem::path>
RecorderInstance::socketPath(const std::filesystem::path& dataRoot, const char* runtimeDir) {
    auto folder = SingleInstance::runtimeFolder(runtimeDir);
    if (!folder && !runtimeDir) {
        std::error_code error;
        const auto temporary = std::filesystem::temp_directory_path(error);
        if (!error)
            folder = fallbackFolder(temporary);
    }
    if (!folder)
        return std::nullopt;
    // The root's own path may be too long for a socket name; its digest names it instead.
    std::string root = std::filesystem::absolute(dataRoot).lexically_normal().string();
    // "/data/a/" is the same root as "/data/a".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    const std::string digest = BoxHTTP::sha256Hex(
        ByteView(reinterpret_cast<const std::uint8_t*>(root.data()), root.size()));
    return *folder / ("quillmere-recorder-" + digest.substr(0, 16) + ".socket");
}

RecorderInstance::RecorderInstance(std::optional<std::filesystem::path> socket, QObject* parent)
    : QObject(parent), instance_(std::move(socket)) {
    instance_.onMessage = [this](const std::vector<std::string>&) {
        if (onHandOver)
            onHandOver();
    };
}

RecorderInstance::~RecorderInstance() = default;

RecorderInstance::Role RecorderInstance::start() {
    return instance_.start({});
}

}  // namespace quillmere
