#include "QuillmereCore/AppPaths.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pwd.h>
#include <unistd.h>
#include <vector>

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

}  // namespace

AppPaths AppPaths::default_() {
    if (auto home = environment("QUILLMERE_HOME"))
        return AppPaths(expandTilde(*home));
    // Relative values of XDG_DATA_HOME are invalid by the base-directory rules and are ignored.
    auto dataHome = environment("XDG_DATA_HOME");
    if (dataHome && std::filesystem::path(*dataHome).is_absolute()) {
        return AppPaths(std::filesystem::path(*dataHome) / "Quillmere");
    }
    return AppPaths(std::filesystem::path(currentHome()) / ".local" / "share" / "Quillmere");
}

std::optional<std::filesystem::path> AppPaths::audioURL(std::string_view relativePath) const {
    const std::filesystem::path relative(relativePath);
    if (relative.empty() || relative.has_root_path())
        return std::nullopt;
    for (const auto& component : relative) {
        if (component == "..")
            return std::nullopt;
    }
    return audio() / relative;
}

void AppPaths::createDirectories() const { std::filesystem::create_directories(audio()); }

std::string AppPaths::dayDirectory(Date date) {
    const double seconds = std::floor(date.secondsSince1970);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    int year = 0, month = 0, day = 0;
    if (std::isfinite(seconds) && localtime_r(&t, &local)) {
        year = local.tm_year + 1900;
        month = local.tm_mon + 1;
        day = local.tm_mday;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d", year, month, day);
    return text;
}

}  // namespace quillmere
