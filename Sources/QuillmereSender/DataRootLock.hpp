#pragma once

#include <filesystem>
#include <utility>

namespace quillmere {

/// An exclusive lock on a file of the recorder's data root that other processes respect (a
/// whole-file `flock`), for the work that the running application and a headless run on the
/// same root must never interleave: numbering and queuing outbox items, and send cycles.
/// Lockable, so it goes with `std::lock_guard`; `lock` waits for another holder. Each `lock`
/// opens the file anew, so two holders within one process exclude each other as well; callers
/// keep their own mutex for threads. The file stays on disk.
class DataRootLock {
public:
    explicit DataRootLock(std::filesystem::path file) : file_(std::move(file)) {}
    DataRootLock(const DataRootLock&) = delete;
    DataRootLock& operator=(const DataRootLock&) = delete;
    ~DataRootLock();

    const std::filesystem::path& file() const { return file_; }

    /// Opens (creating it with mode 0600 when missing) and locks the file, waiting as long as
    /// another holder has it. Throws `std::filesystem::filesystem_error` when the file cannot be
    /// opened or locked.
    void lock();
    /// Unlocks and closes; nothing when not held.
    void unlock() noexcept;

private:
    std::filesystem::path file_;
    int fd_ = -1;
};

}  // namespace quillmere
