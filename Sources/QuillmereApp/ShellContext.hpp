#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereApp/VoiceMemosFolder.hpp"
#include "QuillmereUI/Desktop/BrowserLinks.hpp"

class QWidget;

namespace quillmere {

class AppModel;
class UserDefaults;

/// Whether a folder of the computer can be read.
using FolderAccess = VoiceMemosFolder::Access;

/// The places where the shell meets the work of the settings, import and speaker views. Each
/// member has a working default (`ShellHooks::standard`); the application swaps in the real
/// views as they are built, and tests swap in fakes.
struct ShellHooks {
    /// The content of the window "settings".
    std::function<QWidget*(AppModel&)> settingsWindow;
    /// The content of the window "import".
    std::function<QWidget*(AppModel&)> importWindow;
    /// The screenshot views "speakers" and "name"; none when not built.
    std::function<QWidget*(AppModel&)> speakerSettings;
    std::function<QWidget*(AppModel&)> nameVoicesSheet;

    /// The audio files among dropped or chosen items: folders walked, hidden files skipped.
    std::function<std::vector<std::filesystem::path>(const std::vector<std::filesystem::path>&)>
        expand;
    /// Imports audio files as the user's own files ("file", "ファイル"), reporting in the notice.
    std::function<void(AppModel&, std::vector<std::filesystem::path>)> importFiles;
    /// The open panel for audio files or folders, then the import.
    std::function<void(AppModel&, QWidget* parent)> chooseFiles;
    /// Imports the new Voice Memos recordings at the user's request.
    std::function<void(AppModel&)> importVoiceMemos;

    /// The checks and hints of the first-run guide.
    std::function<FolderAccess()> voiceMemos;
    /// Whether the disk is encrypted; none when it cannot be told. Runs off the main thread.
    std::function<std::optional<bool>()> diskEncrypted;
    std::function<QWidget*()> fullDiskAccessHint;
    std::function<QWidget*()> fileVaultHint;
    /// Registers or unregisters the application to start at login.
    std::function<void(AppModel&, bool on)> setLaunchAtLogin;
    /// The application's state attached to problem reports.
    std::function<std::map<std::string, std::string>(AppModel&)> problemState;
    /// Opens the system's privacy page for the anchor ("Privacy_Microphone").
    std::function<void(const std::string& anchor)> openPrivacy;

    /// This system's own.
    static ShellHooks standard();
};

/// What every window of the main application is given: the one model, the interface defaults,
/// the way to open windows by identifier, and the hooks.
struct ShellContext {
    AppModel& model;
    UserDefaults& defaults;
    /// Opens (or brings forward) the window with this identifier; with `activate` the
    /// application comes to the front first.
    std::function<void(const QString& id, bool activate)> openWindow;
    /// Run each time the content of a main window is shown.
    std::function<void()> mainShown;
    ShellHooks hooks;
};

}  // namespace quillmere
