#pragma once

#include <QWidget>

#include <filesystem>
#include <optional>

#include "QuillmereApp/Settings/SettingsServices.hpp"
#include "QuillmereApp/VoiceMemosFolder.hpp"

namespace quillmere {

class FormSection;

/// The checks of this computer's own settings that the application depends on but cannot change:
/// whether the voice memo recordings can be read, and whether the library's disk is encrypted.
namespace SystemCheck {

using Access = VoiceMemosFolder::Access;

/// Opens the folder for reading: `ok` when that works, `missing` when it does not exist or is
/// not a folder, `denied` for any other failure (no right to read it).
Access voiceMemos(const std::filesystem::path& folder);
/// The same by the error number of a failed open.
Access accessForError(int error);

}  // namespace SystemCheck

/// The "許可と安全" section: the voice memo folder and the disk encryption rows with their hints
/// and the note on recording other people. Checks when it is made and again whenever the
/// application becomes active; values on screen stay until a new answer arrives.
class SystemChecksSection : public QWidget {
    Q_OBJECT

public:
    explicit SystemChecksSection(SettingsServices services, QWidget* parent = nullptr);

    /// Runs both checks (the encryption check off the main thread).
    void check();

    const std::optional<SystemCheck::Access>& voiceMemos() const { return voiceMemos_; }
    const std::optional<bool>& diskEncrypted() const { return diskEncrypted_; }
    bool checked() const { return checked_; }

private:
    void rebuild();

    SettingsServices services_;
    FormSection* section_ = nullptr;
    std::optional<SystemCheck::Access> voiceMemos_;
    std::optional<bool> diskEncrypted_;
    bool checked_ = false;
};

/// The hint under a voice memo folder that cannot be read.
QWidget* folderAccessHint(const SettingsServices& services);
/// The hint under an unencrypted disk.
QWidget* diskEncryptionHint(const SettingsServices& services);

}  // namespace quillmere
