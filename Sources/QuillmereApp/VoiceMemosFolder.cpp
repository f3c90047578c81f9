/*
 * Turns an environment value into a folder path, probes whether that folder opens, and words the
 * notice for a failure. An absent folder runs through all of it as an empty optional: `check`
 * reports it as missing and `unreadableNotice` asks for the variable to be set.
 */
#include "QuillmereApp/VoiceMemosFolder.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace quillmere::VoiceMemosFolder {

std::optional<std::filesystem::path> fromEnvironmentValue(const char* value) {
    if (!value || !*value)
        return std::nullopt;
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(value, ignored);
    // Normalising is textual, so "/a/../b" becomes "/b" without looking at symbolic links; if no
    // absolute path can be formed, the text is kept as given.
    return ignored ? std::filesystem::path(value) : absolute.lexically_normal();
}

const std::optional<std::filesystem::path>& configured() {
    static const auto folder = fromEnvironmentValue(std::getenv(environmentVariable));
    return folder;
}

Access accessForError(int errorNumber) {
    return errorNumber == ENOENT || errorNumber == ENOTDIR ? Access::missing : Access::denied;
}

Access check(const std::optional<std::filesystem::path>& folder) {
    if (!folder)
        return Access::missing;
    // With O_DIRECTORY a plain file fails with ENOTDIR, which `accessForError` counts as missing,
    // not denied.
    const int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return accessForError(errno);
    ::close(fd);
    return Access::ok;
}

std::string unreadableNotice(Access access, const std::optional<std::filesystem::path>& folder) {
    // Tested before `access`, because the later branches dereference `folder`.
    if (!folder)
        return std::string("ボイスメモのフォルダが決まっていません。環境変数 ") +
               environmentVariable + " に録音の入ったフォルダを指定してください";
    if (access == Access::missing)
        return "ボイスメモのフォルダがありません: " + folder->string();
    return "ボイスメモのフォルダを読めません。このフォルダを読む権限があるか確かめてください: " +
           folder->string();
}

}  // namespace quillmere::VoiceMemosFolder
