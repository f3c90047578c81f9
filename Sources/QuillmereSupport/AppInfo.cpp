#include "QuillmereSupport/AppInfo.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "QuillmereCore/Product.hpp"

namespace quillmere {

std::optional<std::string> AppInfo::text(const std::string& key) const {
    const auto it = values.find(key);
    if (it == values.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::string AppInfo::version() const {
    return text("CFBundleShortVersionString").value_or(std::string(Product::version));
}

std::optional<std::string> AppInfo::build() const { return text("CFBundleVersion"); }

std::string AppInfo::versionText() const {
    const auto number = build();
    if (!number)
        return version();
    return version() + "（ビルド " + *number + "）";
}

AppInfo AppInfo::load(const std::filesystem::path& path) {
    AppInfo info;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return info;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto parsed = json::parse(text); parsed && parsed->is_object()) {
        info.values = std::move(*parsed);
    }
    return info;
}

std::filesystem::path AppInfo::besideProgram() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    return self.parent_path() / "Quillmere.info.json";
}

}  // namespace quillmere
