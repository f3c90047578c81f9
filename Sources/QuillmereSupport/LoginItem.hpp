#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillmere {

/// An application as a login item: a desktop entry in the user's XDG autostart folder, which
/// the desktop session starts at login.
class LoginItem {
public:
    /// Which application the entry starts.
    struct Application {
        /// The entry's file name, after the application's id.
        const char* fileName;
        /// The entry's "Name".
        const char* name;
    };
    static constexpr Application library{"app.quillmere.mac.desktop", "Quillmere"};
    static constexpr Application recorder{"app.quillmere.recorder.desktop", "Quillmere Recorder"};

    /// `command` is the program and its arguments that the session runs; by default this
    /// program's own executable. `folder` is the autostart folder; by default "autostart" in
    /// `$XDG_CONFIG_HOME` (when it is an absolute path), else in "~/.config".
    explicit LoginItem(std::vector<std::string> command = {}, std::filesystem::path folder = {},
                       Application application = library);

    static std::filesystem::path defaultFolder();
    const std::filesystem::path& file() const { return file_; }

    /// Whether the session starts the application at login: our entry exists and is neither
    /// hidden nor switched off.
    bool isEnabled() const;
    /// Writes the entry (whole, atomically, creating the folder) or removes it. Throws
    /// `std::filesystem::filesystem_error` when that fails; the entry is then as it was.
    void setEnabled(bool enabled) const;

    /// The whole desktop entry for `command`.
    static std::string entry(const std::vector<std::string>& command,
                             Application application = library);
    /// The value of an "Exec" key that runs `command`: each argument that holds a reserved
    /// character quoted, then the whole escaped as a desktop entry string.
    static std::string execValue(const std::vector<std::string>& command);

private:
    std::vector<std::string> command_;
    Application application_;
    std::filesystem::path file_;
};

}  // namespace quillmere
