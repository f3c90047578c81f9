/*
 * Gathers display text about the machine from small system files and uname. A file that cannot be
 * opened yields an empty string, which callers here treat as "not known", and the version text is
 * put together from whichever parts were found.
 */
#include "QuillmereSupport/SystemFacts.hpp"

#include <sys/utsname.h>

#include <fstream>

namespace quillmere::SystemFacts {

namespace {

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

}  // namespace

std::string osReleaseValue(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    // With the equals sign in the prefix, the key VERSION does not match a VERSION_ID= line.
    const auto prefix = key + "=";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) {
            continue;
        }
        auto value = line.substr(prefix.size());
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return {};
}

std::string osVersion() {
    auto name = osReleaseValue("/etc/os-release", "PRETTY_NAME");
    if (name.empty()) {
        name = osReleaseValue("/usr/lib/os-release", "PRETTY_NAME");
    }
    utsname u{};
    std::string kernel;
    if (uname(&u) == 0) {
        kernel = std::string(u.sysname) + " " + u.release;
    }
    if (name.empty()) {
        return kernel;
    }
    return kernel.empty() ? name : name + " (" + kernel + ")";
}

std::string hardwareModel() { return firstLine("/sys/class/dmi/id/product_name"); }

}  // namespace quillmere::SystemFacts
