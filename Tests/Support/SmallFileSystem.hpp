#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Support/TempDir.hpp"

namespace quillmere::testing {

/// A tmpfs of a given size mounted on a fresh temporary folder, for tests of a full or read-only
/// disk. Mounting needs the right to mount (tests run as root; a container may still refuse):
/// `skipReason()` then says why and the test skips. Unmounted, and the folder removed, when the
/// object goes away.
class SmallFileSystem {
public:
    explicit SmallFileSystem(std::uint64_t bytes);
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    ~SmallFileSystem();

    /// Why the file system could not be mounted; absent when it is mounted.
    const std::optional<std::string>& skipReason() const { return skipReason_; }
    const std::filesystem::path& path() const { return dir_.path(); }

    /// Remounts it read-only; false (with the reason in `skipReason`) when that is refused.
    bool makeReadOnly();

private:
    TempDir dir_;
    bool mounted_ = false;
    std::optional<std::string> skipReason_;
};

}  // namespace quillmere::testing
