/*
 * Keeps no index: the folder is the only state, with a conversation's id and start offset held in
 * the file name and its recency in the access time. fileName writes the form that lookup takes
 * apart again, so a change of separator or number text concerns both. trim ignores the names'
 * meaning and looks only at size and access time. File system errors never leave as exceptions
 * from the listing, the comparison or the removal; they shorten the result instead.
 */
#include "QuillmereRecorder/AudioCache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include "QuillmereCore/Text/Numbers.hpp"
#include "QuillmereCore/Text/Text.hpp"

namespace fs = std::filesystem;

namespace quillmere::AudioCache {

namespace {

/// The folder's file names in code-point order, so that the choice between two files of one
/// conversation (left after its extension or offset changed) is the same on every listing.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> result;
    std::error_code error;
    fs::directory_iterator it(dir, error), end;
    // A failed increment ends the loop, and the names read until then are still sorted and
    // returned.
    for (; !error && it != end; it.increment(error))
        result.push_back(it->path().filename().string());
    std::sort(result.begin(), result.end());
    return result;
}

/// A letter or a number character by its Unicode properties (Ll, Lu, Lt, Lm, Lo, Nd, Nl, No).
bool isLetterOrNumber(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string offsetText(double offset) { return numbers::formatShortest(offset); }

std::string storedExtension(std::string_view ext) {
    if (ext.empty())
        return "m4a";
    // One character outside the accepted classes rejects the whole extension: "tar.gz" and "a/b"
    // both become "m4a".
    for (const char32_t c : text::toUtf32(ext))
        if (!isLetterOrNumber(c))
            return "m4a";
    return std::string(ext);
}

std::string fileName(std::int64_t conversationID, double offset, std::string_view ext) {
    return std::to_string(conversationID) + "@" + offsetText(offset) + "." + std::string(ext);
}

std::optional<Entry> lookup(const fs::path& dir, std::int64_t conversationID) {
    const std::string prefix = std::to_string(conversationID) + "@";
    for (const std::string& name : names(dir)) {
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string stem = fs::path(name).stem().string();
        std::string last;
        std::size_t start = 0;
        while (start <= stem.size()) {
            const std::size_t at = std::min(stem.find('@', start), stem.size());
            if (at > start)
                last = stem.substr(start, at - start);
            start = at + 1;
        }
        return Entry{dir / name, numbers::parseDouble(last).value_or(0)};
    }
    return std::nullopt;
}

void trim(const fs::path& dir, const fs::path& keep, std::uintmax_t limit) {
    struct Cached {
        fs::path url;
        std::uintmax_t size = 0;
        struct timespec accessed {};
    };
    std::vector<Cached> files;
    for (const std::string& name : names(dir)) {
        struct stat info {};
        const fs::path url = dir / name;
        // lstat does not follow links, so symbolic links and folders are neither counted nor
        // removed.
        if (::lstat(url.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        files.push_back({url, static_cast<std::uintmax_t>(info.st_size), info.st_atim});
    }
    std::stable_sort(files.begin(), files.end(), [](const Cached& a, const Cached& b) {
        if (a.accessed.tv_sec != b.accessed.tv_sec)
            return a.accessed.tv_sec > b.accessed.tv_sec;
        return a.accessed.tv_nsec > b.accessed.tv_nsec;
    });
    std::uintmax_t total = 0;
    std::error_code same;
    for (const Cached& file : files) {
        // A removed file still counts. With a limit of 100 and sizes 60, 50 and 10, the totals are
        // 60, 110 and 120, so the last two both go.
        total += file.size;
        if (total <= limit || fs::equivalent(file.url, keep, same))
            continue;
        std::error_code ignored;
        fs::remove(file.url, ignored);
    }
}

}  // namespace quillmere::AudioCache
