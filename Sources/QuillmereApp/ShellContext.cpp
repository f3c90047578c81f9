/*
 * Fills each hook of `ShellHooks` with a small function that builds a view or passes the call on
 * to the model or to a system helper. The functions capture nothing: the model arrives as an
 * argument at call time, so one set of hooks can serve whichever model it is handed. Nothing is
 * built or checked until a hook is called.
 */
#include "QuillmereApp/ShellContext.hpp"

#include <QLabel>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/Settings/SettingsWindow.hpp"
#include "QuillmereApp/Settings/SpeakersSettingsPage.hpp"
#include "QuillmereApp/Settings/SystemChecks.hpp"
#include "QuillmereApp/Views/ImportView.hpp"
#include "QuillmereApp/Views/NameVoicesSheet.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/DiskEncryption.hpp"
#include "QuillmereUI/Desktop/SystemSettingsLinks.hpp"

namespace quillmere {

namespace fs = std::filesystem;

ShellHooks ShellHooks::standard() {
    ShellHooks hooks;
    hooks.settingsWindow = [](AppModel& model) { return new SettingsWindow(model); };
    hooks.importWindow = [](AppModel& model) { return new ImportView(model); };
    hooks.speakerSettings = [](AppModel& model) { return new SpeakersSettingsPage(model); };
    hooks.nameVoicesSheet = [](AppModel& model) {
        // This sheet has no real group of voices behind it, so it gets a target with only a title;
        // the other fields keep their defaults.
        NamingTarget target;
        target.title = "声1";
        return new NameVoicesSheet(model, std::move(target));
    };

    hooks.expand = &AppModel::expand;
    hooks.importFiles = [](AppModel& model, std::vector<fs::path> files) {
        model.importFiles(files, SourceKind::file, "ファイル", false);
    };
    // The `quillmere::` is needed: inside this static member the bare name would find the hook
    // `chooseFiles`, not the free function. The parent widget is not used.
    hooks.chooseFiles = [](AppModel& model, QWidget*) { quillmere::chooseFiles(model); };
    hooks.importVoiceMemos = [](AppModel& model) { model.importVoiceMemos(false); };

    hooks.voiceMemos = [] { return VoiceMemosFolder::check(VoiceMemosFolder::configured()); };
    hooks.diskEncrypted = [] { return DiskEncryption::isEncrypted(AppPaths::default_().root); };
    hooks.fullDiskAccessHint = [] { return folderAccessHint(SettingsServices()); };
    hooks.fileVaultHint = [] { return diskEncryptionHint(SettingsServices()); };
    hooks.problemState = [](AppModel& model) { return model.problemState(); };
    hooks.setLaunchAtLogin = [](AppModel& model, bool on) { model.setLaunchAtLogin(on); };
    // Microphone access needs no permission here: the anchor opens the desktop's sound
    // settings, or a mixer that is installed.
    hooks.openPrivacy = [](const std::string& anchor) { quillmere::openPrivacy(anchor); };
    return hooks;
}

}  // namespace quillmere
