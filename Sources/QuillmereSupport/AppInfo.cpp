/*
 * Reads the JSON object beside the executable and answers from it what version, build and
 * identifier this copy has. besideProgram() gives the path, load() the values, and the getters
 * look them up through text() at each call. A missing file or a value of another type ends in an
 * empty answer, which version() fills with the built-in version.
 */
#include "QuillmereSupport/AppInfo.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "QuillmereCore/System/Product.hpp"

namespace quillmere {

std::optional<std::string> AppInfo::text(const std::string& key) const {
    const auto it = values.find(key);
    if (it == values.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

namespace {

/// Files written by earlier builds name their values by the older keys.
std::optional<std::string> either(const AppInfo& info, const char* key, const char* olderKey) {
    // The older key also serves when the newer one is present but holds something other than a
    // text.
    if (auto value = info.text(key))
        return value;
    return info.text(olderKey);
}

}  // namespace

std::optional<std::string> AppInfo::givenVersion() const {
    return either(*this, "version", "CFBundleShortVersionString");
}

std::string AppInfo::version() const {
    return givenVersion().value_or(std::string(Product::version));
}

std::optional<std::string> AppInfo::build() const {
    return either(*this, "build", "CFBundleVersion");
}

std::optional<std::string> AppInfo::id() const { return either(*this, "id", "CFBundleIdentifier"); }

std::string AppInfo::versionText() const {
    const auto number = build();
    if (!number)
        return version();
    // Version 1.2 with build 34 reads "1.2（ビルド 34）".
    return version() + "（ビルド " + *number + "）";
}

AppInfo AppInfo::load(const std::filesystem::path& path) {
    AppInfo info;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return info;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A bare number or an array parses as JSON too, but the lookups by key need an object.
    if (auto parsed = json::parse(text); parsed && parsed->is_object()) {
        info.values = std::move(*parsed);
    }
    return info;
}

std::filesystem::path AppInfo::besideProgram() {
    std::error_code ec;
    // Linux links this path to the running executable, so the result does not depend on the
    // working directory. The empty path returned on failure cannot be opened, and load() then
    // gives an empty object.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    return self.parent_path() / "Quillmere.info.json";
}

}  // namespace quillmere
