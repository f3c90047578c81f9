#include "QuillmerePipeline/Pipeline/TemporaryFolder.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "QuillmerePipeline/Pipeline/ProcessLock.hpp"

namespace quillmere {

namespace {

/// Folders deeper than this are left: nothing of ours nests, and the walk stays bounded.
constexpr int maxDepth = 32;

int openFolder(int parent, const char* name) {
    int fd = -1;
    do {
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::vector<std::string> entryNames(int folder) {
    std::vector<std::string> names;
    const int copy = ::dup(folder);
    if (copy < 0)
        return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

/// Removes what the open folder holds, relative to its descriptor, so that a name swapped for a
/// link meanwhile is removed as the link it now is and never followed. Failures are left alone.
void removeContents(int folder, int depth) {
    for (const auto& name : entryNames(folder)) {
        if (::unlinkat(folder, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM))
            continue;
        if (depth >= maxDepth)
            continue;
        const int inner = openFolder(folder, name.c_str());
        if (inner < 0)
            continue;
        removeContents(inner, depth + 1);
        ::close(inner);
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

bool TemporaryFolder::clear(const AppPaths& paths) {
    const auto lock = ProcessLock::acquire(paths.root / "pipeline.lock");
    if (!lock)
        return false;
    const auto folder = of(paths);
    const int fd = openFolder(AT_FDCWD, folder.c_str());
    if (fd < 0)
        return errno == ENOENT;
    removeContents(fd, 0);
    ::close(fd);
    return true;
}

}  // namespace quillmere
