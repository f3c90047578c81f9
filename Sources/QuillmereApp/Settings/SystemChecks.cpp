/*
 * Shows whether the voice memo folder can be read and whether the disk is encrypted, each as a row
 * with a hint below it when the answer is bad. A check reads the folder directly and redraws, then
 * hands the encryption question to the background service, whose answer is posted back and causes
 * a second redraw. Drawing always starts from the stored answers and replaces the whole section,
 * so an answer must be stored before the redraw.
 */
#include "QuillmereApp/Settings/SystemChecks.hpp"

#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <cerrno>
#include <dirent.h>

#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace SystemCheck {

Access accessForError(int error) { return VoiceMemosFolder::accessForError(error); }

// An empty path is turned into "no folder" before it reaches the folder check.
Access voiceMemos(const std::filesystem::path& folder) {
    return VoiceMemosFolder::check(folder.empty() ? std::nullopt
                                                  : std::optional<std::filesystem::path>(folder));
}

}  // namespace SystemCheck

namespace {

/// A hint panel: an orange label with its symbol, an explanation, and a button into the
/// desktop's settings when this system has a page for the anchor.
QWidget* hintPanel(const SettingsServices& services, const char* name, const QString& symbol,
                   const QString& label, const QString& explanation, const std::string& anchor) {
    auto* panel = new QWidget;
    panel->setObjectName(name);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(symbolLabel(symbol, label, warningColor(), true));
    QLabel* words = captionText(explanation);
    words->setObjectName("hintExplanation");
    column->addWidget(words);
    // Without a settings page for the anchor the panel consists of the label and the explanation
    // alone.
    if (services.links.canOpen(anchor)) {
        auto* button = new QPushButton("デスクトップの設定を開く");
        button->setObjectName("openSettings");
        // The links and the anchor are captured by value, because the button outlives the
        // references passed to this function.
        QObject::connect(button, &QPushButton::clicked, panel,
                         [links = services.links, anchor] { links.open(anchor); });
        column->addWidget(button, 0, Qt::AlignLeft);
    }
    return panel;
}

}  // namespace

QWidget* folderAccessHint(const SettingsServices& services) {
    return hintPanel(services, "folderAccessHint", "lock.fill",
                     "ボイスメモの録音を読むには、そのフォルダを読む権限が要ります",
                     "フォルダの持ち主と読み取りの権限を確かめ、Quillmere "
                     "を動かしているユーザーが読めるようにしてから、Quillmere "
                     "を開き直してください。読めなくても、ファイルの取り込みや文字起こしは使えます",
                     "Privacy_AllFiles");
}

QWidget* diskEncryptionHint(const SettingsServices& services) {
    return hintPanel(services, "diskEncryptionHint", "exclamationmark.shield",
                     "ディスクの暗号化がオフです",
                     "コンピュータをなくしたり盗まれたりしたときに会話を読まれないよう、ライブラリ"
                     "のあるディスクを暗号化してください（LUKS による暗号化など。多くのディストリ"
                     "ビューションではインストールのときに選べます）",
                     "FileVault");
}

SystemChecksSection::SystemChecksSection(SettingsServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    setObjectName("systemChecks");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // Gives the section its first content, with spinners in both rows, before any answer is known.
    rebuild();
    check();
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                // Coming back to the application is when the user may have changed a permission in
                // the desktop's settings, so both checks run again then.
                if (state == Qt::ApplicationActive)
                    check();
            });
}

// The folder's answer is on screen when this returns; the encryption answer follows later.
void SystemChecksSection::check() {
    voiceMemos_ = SystemCheck::voiceMemos(services_.voiceMemosFolder());
    rebuild();
    auto encrypted = services_.diskEncrypted;
    QPointer<SystemChecksSection> self(this);
    QPointer<QObject> guard(this);
    // The work captures copies and guarded pointers, never the bare section, because the section
    // can be destroyed while the question is still running. The members are written only in the
    // function posted to the main thread.
    services_.background([self, guard, encrypted] {
        auto answer = encrypted();
        postToMain(guard, [self, answer] {
            self->diskEncrypted_ = answer;
            // Set even when the answer is empty. That is how rebuild() tells "could not be found
            // out" from "not asked yet".
            self->checked_ = true;
            self->rebuild();
        });
    });
}

void SystemChecksSection::rebuild() {
    if (section_) {
        section_->hide();
        // Losing its parent also takes the old section out of the layout, so the new one takes its
        // place at once although the deletion waits for the event loop.
        section_->setParent(nullptr);
        section_->deleteLater();
    }
    section_ = new FormSection("許可と安全");
    layout()->addWidget(section_);

    QWidget* memos = nullptr;
    if (!voiceMemos_) {
        memos = smallSpinner();
    } else {
        switch (*voiceMemos_) {
        case SystemCheck::Access::ok:
            memos = okLabel("読めます");
            break;
        case SystemCheck::Access::denied:
            memos = warningText("読めません");
            break;
        case SystemCheck::Access::missing:
            memos = secondaryLabel("このコンピュータにはボイスメモの録音がありません");
            break;
        }
    }
    // A name already given by the helper that made the widget is kept; otherwise the value gets a
    // common one.
    memos->setObjectName(memos->objectName().isEmpty() ? "voiceMemosValue" : memos->objectName());
    memos->setProperty("row", "voiceMemos");
    section_->addRow("ボイスメモのフォルダ", memos);
    // An optional without a value is not equal to denied, so no hint appears before the first
    // answer.
    if (voiceMemos_ == SystemCheck::Access::denied)
        section_->addWidget(folderAccessHint(services_));

    QWidget* disk = nullptr;
    // No value shows a spinner before the first answer has come and the "cannot be determined"
    // text afterwards.
    if (!diskEncrypted_) {
        disk =
            checked_ ? static_cast<QWidget*>(secondaryLabel("確かめられません")) : smallSpinner();
    } else if (*diskEncrypted_) {
        disk = okLabel("有効です");
    } else {
        disk = warningText("オフです");
    }
    disk->setProperty("row", "diskEncryption");
    section_->addRow("ディスクの暗号化", disk);
    // Compares with false on purpose: !diskEncrypted_ would also be true for an unknown answer and
    // show the hint too early.
    if (diskEncrypted_ == false)
        section_->addWidget(diskEncryptionHint(services_));

    QLabel* note = captionText(
        "ほかの人の声を録るときは、録音していることを相手に伝え、同意を得てください。録音や録音"
        "の使い方の決まりは国や地域によって違います。");
    note->setObjectName("consentNote");
    section_->addWidget(note);
}

}  // namespace quillmere
