#include "QuillmereCore/System/RegularFile.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const fs::path& path, const struct stat& info) {
    throw RegularFile::NotRegular(
        "not a regular file", path,
        std::error_code(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, std::generic_category()));
}

}  // namespace

RegularFile::RegularFile(const fs::path& path) {
    struct stat info {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int saved = errno;
        // A socket cannot be opened at all; it is refused for what it is, like a pipe.
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            refuse(path, info);
        throw fs::filesystem_error("cannot open the file", path,
                                   std::error_code(saved, std::generic_category()));
    }
    if (::fstat(fd, &info) != 0) {
        const int saved = errno;
        ::close(fd);
        throw fs::filesystem_error("cannot read the file", path,
                                   std::error_code(saved, std::generic_category()));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        refuse(path, info);
    }
    // Reads of a regular file never block anyway; the flag goes so that nobody who is handed
    // the descriptor meets EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(info.st_size);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

void RegularFile::check(const fs::path& path) { RegularFile file(path); }

}  // namespace quillmere
