/*
 * Takes a non-blocking flock and keeps its descriptor open for as long as the lock is owned. A
 * descriptor of -1 means nothing is held, and moves pass the number on so that one object alone
 * releases it.
 */
#include "QuillmerePipeline/Pipeline/ProcessLock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillmere {

std::optional<ProcessLock> ProcessLock::acquire(const std::filesystem::path& file) {
    int fd = -1;
    do {
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    int locked = -1;
    do {
        // LOCK_NB makes a lock held elsewhere fail at once; just an interrupted call is repeated.
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return ProcessLock(fd);
}

ProcessLock::ProcessLock(ProcessLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
    if (this != &other) {
        // Gives up the lock held so far, which overwriting fd_ would leak.
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

ProcessLock::~ProcessLock() { release(); }

void ProcessLock::release() noexcept {
    if (fd_ < 0)
        return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace quillmere
