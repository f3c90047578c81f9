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

    /// The file whose holder owns the recorder's working folder ("recording.lock" in `root`):
    /// held exclusively for its whole life by the application that records into the folder, the
    /// only process that may clear it, and shared by headless feeds while they write there.
    static std::filesystem::path recordingFile(const std::filesystem::path& root) {
        return root / "recording.lock";
    }

    const std::filesystem::path& file() const { return file_; }
    bool held() const { return fd_ >= 0; }

    /// Opens (creating it with mode 0600 when missing) and locks the file, waiting as long as
    /// another holder has it. Throws `std::filesystem::filesystem_error` when the file cannot be
    /// opened or locked.
    void lock();
    /// Like `lock`, but gives up at once: false while another holder has the file (or it cannot
    /// be opened), true when this object holds it now. `shared`: several shared holders may
    /// hold the file together, but none beside an exclusive one.
    bool tryLock(bool shared = false) noexcept;
    /// Unlocks and closes; nothing when not held.
    void unlock() noexcept;

private:
    std::filesystem::path file_;
    int fd_ = -1;
};

}  // namespace quillmere
