#include "QuillmereApp/ShellContext.hpp"

#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QUrl>

#include <algorithm>
#include <system_error>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/LocalRecording.hpp"
#include "QuillmereApp/ProblemState.hpp"
#include "QuillmerePipeline/Engines/Machine.hpp"
#include "QuillmerePipeline/Import/Importer.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

bool hidden(const fs::path& path) {
    const auto name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

void walk(const fs::path& item, std::vector<fs::path>& found) {
    std::error_code error;
    if (hidden(item))
        return;
    if (fs::is_directory(item, error)) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(item, error), end; !error && it != end; it.increment(error))
            entries.push_back(it->path());
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries)
            walk(entry, found);
        return;
    }
    if (fs::is_regular_file(item, error) && Importer::isAudio(item))
        found.push_back(item);
}

QWidget* hintLabel(const QString& line, const QString& caption) {
    auto* label = new QLabel("<b>" + line.toHtmlEscaped() + "</b><br><small>" +
                             caption.toHtmlEscaped() + "</small>");
    label->setWordWrap(true);
    label->setTextFormat(Qt::RichText);
    return label;
}

}  // namespace

std::vector<fs::path> expandAudioFiles(const std::vector<fs::path>& items) {
    std::vector<fs::path> found;
    for (const auto& item : items)
        walk(item, found);
    return found;
}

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
    // The settings, import and speaker views plug in here as they are built; until then their
    // windows and screenshots are absent.
    hooks.settingsWindow = {};
    hooks.importWindow = {};
    hooks.speakerSettings = {};
    hooks.nameVoicesSheet = {};

    hooks.expand = &expandAudioFiles;
    // The model's import of chosen files plugs in here; until it does a drop changes nothing.
    hooks.importFiles = {};
    hooks.chooseFiles = [](AppModel& model, QWidget* parent) {
        if (!model.store() || !model.pipeline())
            return;
        const QStringList chosen = QFileDialog::getOpenFileNames(
            parent, "取り込む音声ファイル（またはフォルダ）を選んでください", QString(),
            "音声ファイル (*.wav *.m4a *.mp3 *.flac *.ogg *.opus *.oga *.aif *.aiff *.caf *.aac)");
        if (chosen.isEmpty())
            return;
        std::vector<fs::path> items;
        for (const QString& path : chosen)
            items.emplace_back(path.toStdString());
        auto files = expandAudioFiles(items);
        if (files.empty()) {
            model.browser().setNotice("音声ファイルが見つかりません");
            return;
        }
        if (const auto import = ShellHooks::standard().importFiles)
            import(model, std::move(files));
    };
    hooks.importVoiceMemos = [](AppModel& model) {
        if (model.importVoiceMemosHook)
            model.importVoiceMemosHook();
    };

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
    // The model's own gathering of this state plugs in here; until then the shell gathers what
    // the model shows.
    hooks.problemState = [](AppModel& model) {
        ProblemStateInputs inputs;
        inputs.engines = model.settings().engines;
        inputs.watchFolder = model.settings().watchFolder;
        inputs.whisperVariant = model.whisperInstalledVariant();
        inputs.summariesAvailable = !model.minutesUnavailableReason().has_value();
        inputs.isProcessing = model.isProcessing();
        inputs.unfinishedCount = model.unfinishedCount();
        inputs.receiveEnabled = model.settings().receiveEnabled;
        inputs.serverState = model.serverState();
        if (const auto& recording = model.recording())
            inputs.recording = recording->state();
        inputs.memoryGB = Machine::memoryGB();
        inputs.startupError = model.startupError();
        if (model.store())
            inputs.library = ProblemStateInputs::read(*model.store());
        return quillmere::problemState(inputs);
    };
    // The model's login-item switch plugs in here; until then the row changes nothing.
    hooks.setLaunchAtLogin = {};
    // Microphone access needs no permission here.
    hooks.openPrivacy = [](const std::string&) {};
    return hooks;
}

}  // namespace quillmere
