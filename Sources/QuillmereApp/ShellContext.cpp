#include "QuillmereApp/ShellContext.hpp"

#include <QDesktopServices>
#include <QLabel>
#include <QUrl>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/Settings/SettingsWindow.hpp"
#include "QuillmereApp/Views/ImportView.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

QWidget* hintLabel(const QString& line, const QString& caption) {
    auto* label = new QLabel("<b>" + line.toHtmlEscaped() + "</b><br><small>" +
                             caption.toHtmlEscaped() + "</small>");
    label->setWordWrap(true);
    label->setTextFormat(Qt::RichText);
    return label;
}

}  // namespace

bool isBrowserURL(const std::string& text) {
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == "http" || scheme == "https";
}

bool openInBrowser(const std::string& url) {
    if (!isBrowserURL(url))
        return false;
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

ShellHooks ShellHooks::standard() {
    ShellHooks hooks;
    hooks.settingsWindow = [](AppModel& model) { return new SettingsWindow(model); };
    hooks.importWindow = [](AppModel& model) { return new ImportView(model); };
    // The speaker views plug in here as they are built; until then their screenshots are absent.
    hooks.speakerSettings = {};
    hooks.nameVoicesSheet = {};

    hooks.expand = &AppModel::expand;
    hooks.importFiles = [](AppModel& model, std::vector<fs::path> files) {
        model.importFiles(files, SourceKind::file, "ファイル", false);
    };
    hooks.chooseFiles = [](AppModel& model, QWidget*) { quillmere::chooseFiles(model); };
    hooks.importVoiceMemos = [](AppModel& model) { model.importVoiceMemos(false); };

    // This system keeps no Voice Memos folder, and its disk encryption cannot be told apart from
    // here: the guide shows neither the import permission nor the encryption step.
    hooks.voiceMemos = [] { return FolderAccess::missing; };
    hooks.diskEncrypted = [] { return std::optional<bool>(); };
    hooks.fullDiskAccessHint = [] {
        return hintLabel(
            "ボイスメモの録音を読むには「フルディスクアクセス」の許可が要ります",
            "システム設定の「プライバシーとセキュリティ」→「フルディスクアクセス」で Quillmere "
            "をオンにして、Quillmere を開き直してください。許可しなくても、ファイルの取り込みや文字"
            "起こしは使えます");
    };
    hooks.fileVaultHint = [] {
        return hintLabel("FileVault（ディスクの暗号化）がオフです",
                         "Mac をなくしたり盗まれたりしたときに会話を読まれないよう、システム設定の"
                         "「プライバシーとセキュリティ」→「FileVault」で有効にしてください");
    };
    hooks.problemState = [](AppModel& model) { return model.problemState(); };
    hooks.setLaunchAtLogin = [](AppModel& model, bool on) { model.setLaunchAtLogin(on); };
    // Microphone access needs no permission here.
    hooks.openPrivacy = [](const std::string&) {};
    return hooks;
}

}  // namespace quillmere
