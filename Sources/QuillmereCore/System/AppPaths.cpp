#include "QuillmereCore/System/AppPaths.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "QuillmereCore/System/LocalZone.hpp"
#include "QuillmereCore/System/PrivateFiles.hpp"

namespace quillmere {

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

std::string homeOf(const char* user) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = user ? getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found)
                  : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || !found || !found->pw_dir)
        return {};
    return found->pw_dir;
}

std::string currentHome() {
    if (auto home = environment("HOME"))
        return *home;
    return homeOf(nullptr);
}

// "~" and "~/x" name the user's home, "~name/x" that user's home; an unknown user leaves the text
// as it is.
std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~')
        return path;
    const auto slash = path.find('/');
    const std::string user =
        path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    const std::string home = user.empty() ? currentHome() : homeOf(user.c_str());
    if (home.empty())
        return path;
    return home + rest;
}

AppPaths dataRoot(const char* variable, const char* folder) {
    if (auto home = environment(variable))
        return AppPaths(expandTilde(*home));
    // Relative values of XDG_DATA_HOME are invalid by the base-directory rules and are ignored.
    auto dataHome = environment("XDG_DATA_HOME");
    if (dataHome && std::filesystem::path(*dataHome).is_absolute()) {
        return AppPaths(std::filesystem::path(*dataHome) / folder);
    }
    return AppPaths(std::filesystem::path(currentHome()) / ".local" / "share" / folder);
}

}  // namespace

AppPaths AppPaths::default_() { return dataRoot("QUILLMERE_HOME", "Quillmere"); }

AppPaths AppPaths::recorder() { return dataRoot("QUILLMERE_RECORDER_HOME", "Quillmere Recorder"); }

std::optional<std::filesystem::path> AppPaths::audioURL(std::string_view relativePath) const {
    if (relativePath.empty() || relativePath.find('\0') != std::string_view::npos ||
        relativePath.back() == '/' || relativePath.find("//") != std::string_view::npos)
        return std::nullopt;
    const std::filesystem::path relative(relativePath);
    if (relative.has_root_path())
        return std::nullopt;
    for (const auto& component : relative) {
        if (component.empty() || component == "." || component == "..")
            return std::nullopt;
    }
    // What already exists on the way must be real folders and, at the end, a regular file: a
    // symbolic link there could lead anywhere.
    std::filesystem::path walked = audio();
    const auto last = std::prev(relative.end());
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        walked /= *it;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0)
            break;  // nothing further exists yet: a file still to be written or one that is gone
        const bool fits = it == last ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
        if (!fits)
            return std::nullopt;
    }
    return audio() / relative;
}

void AppPaths::createDirectories() const {
    privateFiles::createDirectories(audio());
    privateFiles::createDirectories(keys());
}

std::string AppPaths::dayDirectory(Date date) {
    // A time the calendar cannot place gives 0 for every part rather than an undefined value.
    const auto local = LocalZone::reading(date).value_or(LocalZone::Reading{});
    char text[64];
    std::snprintf(text, sizeof text, "%04lld/%02d/%02d", static_cast<long long>(local.year),
                  local.month, local.day);
    return text;
}

}  // namespace quillmere
