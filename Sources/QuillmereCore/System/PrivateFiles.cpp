/*
 * Creates folders and files for the owner alone, setting the mode again after creation because the
 * umask can clear bits from the requested one. Folder errors are thrown, while file creation gives
 * up silently.
 */
#include "QuillmereCore/System/PrivateFiles.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::privateFiles {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(error, std::generic_category()));
}

}  // namespace

void createDirectories(const std::filesystem::path& folder) {
    // The missing folders, innermost first, up to the first one that exists.
    std::vector<std::filesystem::path> missing;
    // With only "/data" present, "/data/a/b" collects b and then a; a relative path ends when its
    // parent is empty.
    for (std::filesystem::path p = folder.lexically_normal(); !p.empty();) {
        if (p.filename().empty()) {  // a trailing slash
            p = p.parent_path();
            continue;
        }
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                fail("cannot create directory", p, ENOTDIR);
            break;
        }
        // Only a missing entry may be climbed past; any other error, such as denied access, would
        // say nothing about what exists.
        if (errno != ENOENT)
            fail("cannot create directory", p, errno);
        missing.push_back(p);
        const auto parent = p.parent_path();
        if (parent == p)
            break;
        p = parent;
    }
    // Walks backwards so that each parent exists before its child.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            // Skips the chmod too, so a folder made by another process keeps its mode.
            if (errno == EEXIST)
                continue;  // made by someone else meanwhile
            fail("cannot create directory", *it, errno);
        }
        // The umask may have taken bits away; the owner needs all three.
        if (::chmod(it->c_str(), 0700) != 0)
            fail("cannot set directory permissions", *it, errno);
    }
}

void createFile(const std::filesystem::path& file) {
    // O_EXCL makes the open fail if the name exists, even as a dangling link, so existing content
    // and modes stay untouched.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::fchmod(fd, 0600);
    ::close(fd);
}

}  // namespace quillmere::privateFiles
