/*
 * Shows the two automatic imports, voice memos and a watched folder, and writes changes to them
 * into the model's settings. A handler edits the settings and saves them but leaves the labels
 * alone; the page is redrawn by refresh(), which runs at construction and when the model signals
 * changed settings or a changed readability of the voice-memo folder. The hint is a widget of its
 * own that checks the folder each time it is refreshed and words its advice by the result.
 */
#include "QuillmereApp/Settings/ImportingSettingsPage.hpp"

#include <QCheckBox>
#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/VoiceMemosFolder.hpp"
#include "QuillmereUI/Widgets/ElidedLabel.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

constexpr const char* watchFolderMessage =
    "見張るフォルダを選んでください（入った音声ファイルを自動で取り込みます）";

const QColor warningOrange(230, 126, 34);

// Wraps its text, since the explanations on this page run over several lines.
QLabel* caption(const QString& text) {
    auto* label = secondaryLabel(text, TextStyle::caption);
    label->setWordWrap(true);
    return label;
}

}  // namespace

VoiceMemosHint::VoiceMemosHint(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    title_ = plainLabel({}, TextStyle::callout);
    title_->setWordWrap(true);
    setTextColor(*title_, warningOrange);
    explanation_ = caption({});
    stack->addWidget(title_);
    stack->addWidget(explanation_);
    refresh();
}

// The folder is checked anew on each call, so the text matches the state at that moment and not
// the one that first raised the hint.
void VoiceMemosHint::refresh() {
    const auto folder = model_.voiceMemosFolder();
    switch (VoiceMemosFolder::check(folder)) {
    case VoiceMemosFolder::Access::missing:
        // Two situations share the missing result: no folder is set at all, or one is set but does
        // not exist. They need different advice, and the path can be dereferenced in the second
        // alone.
        if (!folder) {
            title_->setText(qs("ボイスメモのフォルダが決まっていません"));
            explanation_->setText(
                qs(std::string("録音の入ったフォルダを環境変数 ") +
                   VoiceMemosFolder::environmentVariable +
                   " に指定して、Quillmere を開き直してください。指定しなくても、ファイルの取り込み"
                   "や文字起こしは使えます"));
        } else {
            title_->setText(qs("ボイスメモのフォルダがありません"));
            explanation_->setText(
                qs(folder->string() + " がありません。録音が入るフォルダを作るか、環境変数 " +
                   VoiceMemosFolder::environmentVariable + " で別のフォルダを指定してください"));
        }
        break;
    case VoiceMemosFolder::Access::denied:
    case VoiceMemosFolder::Access::ok:
        // A folder that opens now may still have refused its listing a moment ago.
        title_->setText(qs("ボイスメモのフォルダを読めません"));
        // The folder is optional here as well, so an unset one gives an empty path in the text
        // rather than being dereferenced.
        explanation_->setText(
            qs((folder ? folder->string() : std::string()) +
               " を読む権限が Quillmere にありません。フォルダの持ち主と権限を確かめてください。"
               "読めなくても、ファイルの取り込みや文字起こしは使えます"));
        break;
    }
}

std::string ImportingSettingsPage::abbreviatingHome(const std::string& path,
                                                    const std::string& home) {
    // An empty home has no last character for back() to read below. A home of "/" would shrink to
    // an empty base that every absolute path starts with, turning "/srv/a" into "~/srv/a".
    if (home.empty() || home == "/")
        return path;
    std::string base = home.back() == '/' ? home.substr(0, home.size() - 1) : home;
    if (path == base)
        return "~";
    // The character after the base must be a slash, so that a folder whose name merely begins like
    // the home is left alone. With home "/home/u/" the base is "/home/u": "/home/u/Rec" becomes
    // "~/Rec", while "/home/user2/Rec" stays as it is.
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
        path[base.size()] == '/')
        return "~" + path.substr(base.size());
    return path;
}

ImportingSettingsPage::ImportingSettingsPage(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    auto* page = new QVBoxLayout(this);
    page->setSpacing(16);

    auto* memos = new QGroupBox(qs("ボイスメモ"));
    auto* memosStack = new QVBoxLayout(memos);
    memosStack->setSpacing(8);
    autoSwitch_ = new QCheckBox(qs("ボイスメモを自動で取り込む"));
    memosStack->addWidget(autoSwitch_);
    memosStack->addWidget(caption(
        qs("オンにすると、5分おきにボイスメモの録音のフォルダを見て、まだ取り込んでいない録音を"
           "取り込みます（録音のフォルダは環境変数 QUILLMERE_VOICE_MEMOS で指定します）。"
           "オフのときは「ファイル」→「ボイスメモから取り込む」で取り込めます")));
    auto* memosFolderRow = new QHBoxLayout;
    memosFolderRow->addWidget(secondaryLabel(qs("録音のフォルダ:"), TextStyle::caption));
    voiceMemosFolder_ = new ElidedLabel;
    voiceMemosFolder_->setFont(fontFor(TextStyle::caption));
    memosFolderRow->addWidget(voiceMemosFolder_, 1);
    memosStack->addLayout(memosFolderRow);
    hint_ = new VoiceMemosHint(model_);
    memosStack->addWidget(hint_);
    page->addWidget(memos);

    auto* watch = new QGroupBox(qs("フォルダを見張って自動で取り込む"));
    auto* watchStack = new QVBoxLayout(watch);
    auto* form = new QFormLayout;
    auto* value = new QHBoxLayout;
    folder_ = new ElidedLabel;
    chooseFolder_ = new QPushButton(qs("選ぶ…"));
    stopWatching_ = new QPushButton(qs("やめる"));
    value->addWidget(folder_, 1);
    value->addWidget(chooseFolder_);
    value->addWidget(stopWatching_);
    form->addRow(qs("見張るフォルダ"), value);
    watchStack->addLayout(form);
    watchStack->addWidget(
        caption(qs("このフォルダ（中のフォルダも）に入った音声ファイルを、書き終わったところで自"
                   "動で取り込みます（10秒おきに見ます）。今あるファイルも取り込みます。一度取り"
                   "込んだファイルは2回取り込みません。元のファイルは消しません。Plaud などの書き"
                   "出し先に")));
    page->addWidget(watch);
    page->addStretch(1);

    // The comparison stops a toggle that already matches the settings from editing and saving them
    // again.
    connect(autoSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
        if (on == model_.settings().autoVoiceMemos)
            return;
        model_.editSettings([on](AppSettings& settings) { settings.autoVoiceMemos = on; });
        model_.saveSettings();
    });
    // Without a chosen folder nothing is edited or saved, so the folder watched so far stays.
    connect(chooseFolder_, &QAbstractButton::clicked, this, [this] {
        auto folder = chooseFolder(model_, watchFolderMessage);
        if (!folder)
            return;
        model_.editSettings(
            [path = folder->string()](AppSettings& settings) { settings.watchFolder = path; });
        model_.saveSettings();
    });
    // An empty path is how the settings say that no folder is watched; refresh() tests for exactly
    // that.
    connect(stopWatching_, &QAbstractButton::clicked, this, [this] {
        model_.editSettings([](AppSettings& settings) { settings.watchFolder.clear(); });
        model_.saveSettings();
    });
    connect(&model_, &AppModel::settingsChanged, this, [this] { refresh(); });
    connect(&model_, &AppModel::voiceMemosUnreadableChanged, this, [this] { refresh(); });
    // Fills the labels and switch for the first time; it needs every widget above to exist
    // already.
    refresh();
}

void ImportingSettingsPage::refresh() {
    const auto& settings = model_.settings();
    {
        // Setting the switch from the model must not look like a user's toggle, so its signals are
        // held back for this block.
        const QSignalBlocker quiet(autoSwitch_);
        autoSwitch_->setChecked(settings.autoVoiceMemos);
    }
    const auto memosFolder = model_.voiceMemosFolder();
    voiceMemosFolder_->setFullText(memosFolder ? qs(memosFolder->string())
                                               : qs("指定していません"));
    // The hint needs both conditions: an unreadable folder is not mentioned while automatic import
    // is off. Its text is renewed before it is shown, and a hidden hint is not refreshed, which
    // spares the folder check.
    const bool hinted = settings.autoVoiceMemos && model_.voiceMemosUnreadable();
    if (hinted)
        hint_->refresh();
    hint_->setVisible(hinted);

    const bool watching = !settings.watchFolder.empty();
    folder_->setFullText(
        watching ? qs(abbreviatingHome(settings.watchFolder, QDir::homePath().toStdString()))
                 : qs("なし"));
    // The colour is set on each refresh because the same label switches between a real path and
    // the greyed word for none.
    setTextColor(*folder_, watching ? palette().color(QPalette::WindowText) : secondaryColor());
    stopWatching_->setVisible(watching);
}

}  // namespace quillmere
