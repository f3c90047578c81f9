/*
 * Reads a directory entry's own metadata with lstat, so links are rejected as not regular, and
 * tests names for a leading dot.
 */
#include "QuillmereCore/System/FileEntries.hpp"

#include <string>

#include <sys/stat.h>

namespace quillmere {

std::optional<RegularFileEntry> regularFileEntry(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // The nanoseconds always count forward, so -1.5 s is stored as -2 s plus 500000000 ns; adding
    // one gives -1, the cut toward zero.
    const auto whole = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    const bool fraction = st.st_mtim.tv_nsec > 0;
    return RegularFileEntry{static_cast<std::int64_t>(st.st_size),
                            static_cast<double>(st.st_mtim.tv_sec) +
                                static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
                            whole < 0 && fraction ? whole + 1 : whole};
}

bool isHiddenEntry(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

}  // namespace quillmere
