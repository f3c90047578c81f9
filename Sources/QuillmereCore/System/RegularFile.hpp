#pragma once

#include <cstdint>
#include <filesystem>

namespace quillmere {

/// A regular file opened for reading. Opening never waits on what the path names: a FIFO would
/// hold a plain `open` until some writer came, and a device might never answer, so the file is
/// opened without blocking and anything but a regular file is refused before a byte is read.
/// Symbolic links are followed, as any reader of the path would. Bytes are best read through
/// `fd()`, so that what was checked is what is read.
class RegularFile {
public:
    /// The refusal of something that is not a regular file; its code is EISDIR for a folder
    /// and EINVAL for a pipe, a socket or a device.
    class NotRegular : public std::filesystem::filesystem_error {
    public:
        using std::filesystem::filesystem_error::filesystem_error;
    };

    /// Throws `NotRegular`, or `std::filesystem::filesystem_error` with the open's error.
    explicit RegularFile(const std::filesystem::path& path);
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    /// The open descriptor, positioned at the start; reads on it block as usual.
    int fd() const { return fd_; }
    /// The size when it was opened.
    std::uint64_t size() const { return size_; }
    /// Throws as the constructor does unless `path` is a regular file; the file is closed again.
    static void check(const std::filesystem::path& path);

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace quillmere
