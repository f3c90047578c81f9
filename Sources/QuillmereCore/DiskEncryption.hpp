#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

/// Whether a folder lies on an encrypted disk: the block device under the folder's mount, or any
/// device it is built on (LVM, RAID, partitions of a mapped device), is a dm-crypt mapping, or the
/// folder's file system encrypts by itself (eCryptfs). Read from the kernel's mount table and
/// block-device tree, so it needs no privilege and starts no program.
class DiskEncryption {
public:
    /// Over the kernel's own "/proc" and "/sys"; tests give fixture trees.
    explicit DiskEncryption(std::filesystem::path procRoot = "/proc",
                            std::filesystem::path sysRoot = "/sys");

    /// True when the folder's data is encrypted on disk, false when it is not, none when it
    /// cannot be told (no mount found, a device the block tree does not know, a file system in
    /// memory or on the network).
    std::optional<bool> isEncrypted(const std::filesystem::path& folder) const;

    /// One line of "mountinfo" that matters here.
    struct Mount {
        std::string mountPoint;  // unescaped
        std::string device;      // "major:minor"
        std::string fileSystem;
        std::string source;  // unescaped
        bool operator==(const Mount&) const = default;
    };
    /// The line's fields, or none for a line that is not one.
    static std::optional<Mount> parseMountLine(std::string_view line);
    /// Undoes the octal escapes ("\040" for a space) of mount table fields.
    static std::string unescape(std::string_view field);

private:
    std::optional<Mount> mountOf(const std::filesystem::path& folder) const;
    std::optional<bool> deviceEncrypted(const std::filesystem::path& deviceFolder, int depth) const;

    std::filesystem::path proc_;
    std::filesystem::path sys_;
};

}  // namespace quillmere
