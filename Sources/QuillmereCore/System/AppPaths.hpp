#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// An application's data root and the locations inside it that the library store uses. Other
/// files and folders of a data root are derived from `root` by the code that uses them.
struct AppPaths {
    std::filesystem::path root;

    AppPaths() = default;
    explicit AppPaths(std::filesystem::path root) : root(std::move(root)) {}

    /// The main application's data root: `QUILLMERE_HOME` when it is set and not empty (a leading
    /// "~" or "~user" expanded, nothing else done to it, so a relative path stays relative to the
    /// working folder); otherwise "Quillmere" in `$XDG_DATA_HOME` (when it is an absolute path),
    /// else in "~/.local/share". Nothing is created here.
    static AppPaths default_();
    /// The recorder's data root: `QUILLMERE_RECORDER_HOME` when it is set and not empty (a
    /// leading "~" expanded as above); otherwise "Quillmere Recorder" where `default_()` puts
    /// "Quillmere". Nothing is created here.
    static AppPaths recorder();

    /// "quillmere.sqlite" in the root.
    std::filesystem::path database() const { return root / "quillmere.sqlite"; }
    /// The "audio" folder in the root; every stored audio path is relative to it.
    std::filesystem::path audio() const { return root / "audio"; }
    /// "ai_access_log.sqlite" in the root.
    std::filesystem::path accessLog() const { return root / "ai_access_log.sqlite"; }

    /// "recording" in the root: the capture's working folder on a recorder.
    std::filesystem::path recording() const { return root / "recording"; }

    /// "keys" in the root: the identity and pairing files, readable by the owner alone.
    std::filesystem::path keys() const { return root / "keys"; }

    /// The file that a stored audio path names inside the audio folder. Stored paths may come
    /// from another device, so only a non-empty relative path of plain names (no root, no "." or
    /// "..", no empty component, no trailing slash, no NUL) is accepted, and only when whatever
    /// of it already exists is real folders ending in a regular file (no symbolic link, no
    /// folder at the end); a path whose end does not exist yet is accepted. Anything else gives
    /// absent, and the caller treats the recording as having no audio file.
    std::optional<std::filesystem::path> audioURL(std::string_view relativePath) const;

    /// Creates the audio folder and "keys", with every missing folder above them (so the root
    /// too), each new one readable by the owner alone (0700, whatever the umask). Existing
    /// folders are left as they are. Throws `std::filesystem::filesystem_error` when that fails.
    void createDirectories() const;

    /// The relative folder of the calendar day of `date` in the process's current time zone,
    /// "yyyy/MM/dd" ("2026/03/07"; years below 1000 padded to four digits).
    static std::string dayDirectory(Date date);

    bool operator==(const AppPaths&) const = default;
};

}  // namespace quillmere

/// Data roots hash by their root, so that they can key unordered containers.
template <> struct std::hash<quillmere::AppPaths> {
    std::size_t operator()(const quillmere::AppPaths& paths) const noexcept {
        return std::filesystem::hash_value(paths.root);
    }
};
