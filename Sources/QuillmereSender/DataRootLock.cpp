/*
 * Takes a whole-file flock through a descriptor kept in fd_, which is -1 while nothing is held.
 * lock and tryLock store the descriptor after flock has succeeded and close it on failure, so
 * unlock and the destructor have a single value to test.
 */
#include "QuillmereSender/DataRootLock.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillmere {

DataRootLock::~DataRootLock() { unlock(); }

void DataRootLock::lock() {
    // A call while held does nothing and is not counted: one unlock releases the file, however
    // many calls came before.
    if (fd_ >= 0)
        return;
    int fd = -1;
    do
        fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw std::filesystem::filesystem_error("cannot open the lock file", file_,
                                                std::error_code(errno, std::generic_category()));
    int locked = -1;
    do
        locked = ::flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // Saved first, since close may overwrite errno before the exception is built.
        const int error = errno;
        ::close(fd);
        throw std::filesystem::filesystem_error("cannot lock", file_,
                                                std::error_code(error, std::generic_category()));
    }
    fd_ = fd;
}

bool DataRootLock::tryLock(bool shared) noexcept {
    if (fd_ >= 0)
        return true;
    int fd = -1;
    do
        fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    int locked = -1;
    do
        locked = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void DataRootLock::unlock() noexcept {
    if (fd_ < 0)
        return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace quillmere
