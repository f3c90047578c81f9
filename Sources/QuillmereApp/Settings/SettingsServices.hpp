#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereApp/Settings/FolderReveal.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmerePipeline/Language/OnDeviceSummarizer.hpp"
#include "QuillmereUI/Desktop/SystemSettingsLinks.hpp"

namespace quillmere {

class AppModel;
class SystemSpeechTranscribing;

/// What the settings pages reach beyond the application model: this computer's facts, the speech
/// engine's language data, the desktop (settings links, file manager, clipboard), and the actions
/// the model does not offer yet. Empty members take this system's own through `completed`; tests
/// give fakes.
struct SettingsServices {
    // The general page.

    /// The library's name and its renaming; by default the model's.
    std::function<std::string()> libraryName;
    std::function<void(const std::string& name)> renameLibrary;
    /// Whether the application starts at login, and switching it (a failure is the model's to
    /// report); by default the model's.
    std::function<bool()> launchAtLogin;
    std::function<void(bool on)> setLaunchAtLogin;
    /// Announced by whoever changes the login item besides the page (the model's signal).
    std::function<void(QObject* receiver, std::function<void()> changed)> observeLaunchAtLogin;

    // The transcription page and its engines.

    /// The system speech engine, whose language data the page checks and installs.
    std::shared_ptr<SystemSpeechTranscribing> speech;
    /// The on-device language model's availability, read each time the row is drawn.
    std::function<OnDeviceSummarizer::Availability()> languageModel;
    /// This computer's processor name and memory in whole GB.
    std::function<std::string()> chip;
    std::function<int()> memoryGB;
    /// Whether a Whisper variant is installed, and the bytes its folder takes.
    std::function<bool(const AppPaths&, const std::string& variant)> variantInstalled;
    std::function<std::uint64_t(const AppPaths&, const std::string& variant)> variantBytes;

    // The desktop.

    SystemSettingsLinks links;
    FolderReveal reveal;
    /// Puts one plain text on the clipboard, replacing what it held.
    std::function<void(const std::string& text)> copyText;
    /// The command-line tool for AI clients: "Helpers/quillmere" beside the program's folder.
    std::function<std::filesystem::path()> toolPath;

    // The checks.

    /// The folder of the system's voice memo recordings.
    std::function<std::filesystem::path()> voiceMemosFolder;
    /// Whether the library's disk is encrypted; none when it cannot be told. May block.
    std::function<std::optional<bool>()> diskEncrypted;

    /// Runs blocking work off the main thread (the pages post the answer back themselves).
    std::function<void(std::function<void()> work)> background;

    /// These services with every empty member filled for `model`.
    SettingsServices completed(AppModel& model) const;
};

/// Runs `work` on the main thread unless the guarded object is gone by then. Callable from any
/// thread; make the guard on the main thread.
void postToMain(QPointer<QObject> guard, std::function<void()> work);

}  // namespace quillmere
