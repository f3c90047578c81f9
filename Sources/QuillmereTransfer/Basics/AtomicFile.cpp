#include "QuillmereTransfer/Basics/AtomicFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(error, std::generic_category()));
}

/// Writes `contents` into a new file beside `path`, created with `mode`, written whole and
/// flushed; returns its name.
std::string writeTemporary(const std::filesystem::path& path, std::string_view contents,
                           mode_t mode) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp creates the file with mode 0600, so nothing written can be read by others even
    // before the requested mode is set.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        fail("cannot create file", path, errno);
    auto abandon = [&](const char* what) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        fail(what, path, error);
    };
    if (::fchmod(fd, mode) != 0)
        abandon("cannot set file permissions");
    const char* p = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            abandon("cannot write file");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        abandon("cannot flush file");
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        fail("cannot close file", path, error);
    }
    return temp;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode) {
    const std::string temp = writeTemporary(path, contents, mode);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        fail("cannot replace file", path, error);
    }
}

bool createFileAtomically(const std::filesystem::path& path, std::string_view contents,
                          mode_t mode) {
    const std::string temp = writeTemporary(path, contents, mode);
    // A rename that refuses to replace is one step; where the file system lacks it, a hard link
    // does the same (it too fails when the name exists), and the new name is dropped after.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        if (::link(temp.c_str(), path.c_str()) == 0) {
            ::unlink(temp.c_str());
            return true;
        }
        error = errno;
    }
    ::unlink(temp.c_str());
    if (error == EEXIST)
        return false;
    fail("cannot create file", path, error);
}

}  // namespace quillmere
