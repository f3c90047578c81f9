/*
 * Mounts a size-limited tmpfs over a temporary folder and detaches it on destruction. A refused
 * mount or remount leaves its reason for the test to read.
 */
#include "Support/SmallFileSystem.hpp"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

namespace quillmere::testing {

namespace {

std::string options(std::uint64_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0700"; }

}  // namespace

SmallFileSystem::SmallFileSystem(std::uint64_t bytes) : dir_("quillmere-smallfs") {
    // For 1048576 bytes this gives "size=1048576,mode=0700".
    const auto data = options(bytes);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
        // errno is read at once, before another call can change it.
        skipReason_ = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
    // Lazily, so that a descriptor a failed test left open does not keep the mount behind.
    if (mounted_)
        ::umount2(dir_.path().c_str(), MNT_DETACH);
}

bool SmallFileSystem::makeReadOnly() {
    if (!mounted_)
        return false;
    // The flags are given again because a remount replaces the old ones.
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs",
                MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
        skipReason_ =
            std::string("the tmpfs cannot be remounted read-only: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace quillmere::testing
