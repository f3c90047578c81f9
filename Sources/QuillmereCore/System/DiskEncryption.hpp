#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillmere {

/// Whether a folder's data lies on an encrypted disk: the folder's mount in the mount table, its
/// block device in sysfs, and down through the device-mapper layers (LVM, RAID) to a dm-crypt
/// node, whose uuid begins "CRYPT-" (LUKS and plain dm-crypt alike).
namespace DiskEncryption {

enum class Result {
    encrypted,      // a dm-crypt layer holds the file system
    notEncrypted,   // a block device without any dm-crypt layer under it
    notApplicable,  // no local disk: overlay, tmpfs, network and the like
    unknown         // the mount or its device could not be read
};

/// Where the system's tables are read; tests point these into fixture trees.
struct Roots {
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
};

/// The answer for the file system that holds `folder` (the nearest existing ancestor counts
/// when the folder itself is missing). Reads only; never throws.
Result check(const std::filesystem::path& folder, const Roots& roots = {});

/// `check` as the screens show it: true or false for a local disk, absent when it cannot be told
/// (no local disk, or the tables could not be read).
std::optional<bool> isEncrypted(const std::filesystem::path& folder, const Roots& roots = {});

/// File system types that are not a local disk.
bool isNonDisk(std::string_view fileSystemType);

}  // namespace DiskEncryption

}  // namespace quillmere
