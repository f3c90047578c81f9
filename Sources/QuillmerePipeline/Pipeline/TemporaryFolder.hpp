#pragma once

#include <filesystem>

#include "QuillmereCore/System/AppPaths.hpp"

namespace quillmere {

/// The library's folder of temporary files, "tmp" in the data root: the pipeline stitches chunk
/// spans there and the receiver writes the copies of uploads there, each file living only while
/// one operation runs. Whatever lies there when an application starts was left by a process
/// that was killed.
struct TemporaryFolder {
    static std::filesystem::path of(const AppPaths& paths) { return paths.root / "tmp"; }

    /// Removes everything in the folder while holding the library's process lock
    /// ("pipeline.lock" in the data root), since whoever holds it is alive and may be using what
    /// lies there. False, with nothing removed, while another holder has the lock, and when
    /// "tmp" is not a folder of its own: a link is never entered, so nothing it points to is
    /// touched. Links inside are removed themselves, never followed. True when the folder is
    /// missing.
    static bool clear(const AppPaths& paths);
};

}  // namespace quillmere
