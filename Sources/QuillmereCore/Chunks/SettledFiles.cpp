/*
 * Finds files that are no longer being written by comparing each walk of the folder with the sizes
 * left by the one before. The first scan therefore reports nothing, and a settled file is reported
 * again by every later scan that finds it unchanged; its key lets the caller recognise it.
 */
#include "QuillmereCore/Chunks/SettledFiles.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>

#include "QuillmereCore/System/FileEntries.hpp"
#include "QuillmereCore/Text/NaturalOrder.hpp"

namespace quillmere {
namespace {

/// How long a file must have stayed untouched before it counts as settled.
constexpr double quietSeconds = 5;

std::string keyOf(const std::string& path, const RegularFileEntry& p) {
    return path + "|" + std::to_string(p.size) + "|" + std::to_string(p.modifiedSeconds);
}

}  // namespace

std::vector<SettledFiles::File>
SettledFiles::scan(const std::filesystem::path& dir,
                   const std::function<bool(const std::filesystem::path&)>& want, Date now) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return {};

    std::map<std::string, std::int64_t> sizes;
    std::vector<File> result;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const fs::path& url = it->path();
        if (isHiddenEntry(url)) {
            // Has to come before the next increment, which would otherwise enter the hidden
            // folder.
            it.disable_recursion_pending();
            continue;
        }
        // A folder that `want` refuses is still entered; the filter only decides about the entry
        // itself.
        if (!want(url))
            continue;
        const auto props = regularFileEntry(url);
        if (!props)
            continue;
        const std::string path = url.string();
        // Recorded for unsettled files too, since the next scan needs a size to compare with.
        sizes[path] = props->size;
        const auto previous = lastSizes.find(path);
        if (previous != lastSizes.end() && previous->second == props->size &&
            now.secondsSince1970 - props->modified > quietSeconds)
            result.push_back({url, keyOf(path, *props)});
    }
    // Replaced only after the loop has read the old sizes; vanished files drop out here.
    lastSizes = std::move(sizes);

    const NaturalOrder less;
    std::stable_sort(result.begin(), result.end(), [&](const File& a, const File& b) {
        return less(a.url.string(), b.url.string());
    });
    return result;
}

}  // namespace quillmere
