#pragma once

#include <filesystem>
#include <optional>

namespace quillmere {

/// An exclusive lock on a file that other processes respect (a whole-file `flock`), so that two
/// copies of the application on one data root never process the same library at once. It holds
/// the lock for as long as it exists; the file stays on disk.
class ProcessLock {
public:
    /// Opens (creating it with mode 0600 when missing) and locks the file without waiting.
    /// Absent when the file cannot be opened or another holder has the lock. Two locks on the
    /// same file exclude each other within one process too.
    static std::optional<ProcessLock> acquire(const std::filesystem::path& file);

    ProcessLock(ProcessLock&& other) noexcept;
    ProcessLock& operator=(ProcessLock&& other) noexcept;
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;
    /// Unlocks, then closes the descriptor.
    ~ProcessLock();

    int fd() const { return fd_; }

private:
    explicit ProcessLock(int fd) : fd_(fd) {}
    void release() noexcept;
    int fd_ = -1;
};

}  // namespace quillmere
