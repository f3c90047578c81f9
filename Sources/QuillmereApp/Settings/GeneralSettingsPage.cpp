/*
 * Builds the general page and keeps its controls in step with the services and the model. The
 * constructor lays out the rows, fills them and connects them; after that each control hands its
 * change over and, for the name and the login switch, reads the result back instead of trusting
 * the request. The last name read back is kept in libraryName_, against which the draft in the
 * field is compared to decide whether there is anything to rename.
 */
#include "QuillmereApp/Settings/GeneralSettingsPage.hpp"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereSupport/AppUpdater.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/FieldStyle.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

// Text made up of spaces alone counts as blank, so it cannot enable the rename button.
bool blank(const QString& text) { return text.trimmed().isEmpty(); }

}  // namespace

GeneralSettingsPage::GeneralSettingsPage(AppModel& model, QWidget* parent)
    : GeneralSettingsPage(model, SettingsServices(), parent) {}

// The services are completed from the model before the body runs, because the body calls them
// straight away without testing them. The shorter constructor comes through here too, with default
// services.
GeneralSettingsPage::GeneralSettingsPage(AppModel& model, SettingsServices services,
                                         QWidget* parent)
    : QWidget(parent), model_(model), services_(services.completed(model)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* form = new SettingsForm;
    column->addWidget(form);

    libraryName_ = services_.libraryName();

    FormSection* name = form->addSection();
    nameField_ = new QLineEdit(QString::fromStdString(libraryName_));
    nameField_->setObjectName("libraryName");
    nameField_->setAccessibleName("この Quillmere の名前");
    nameField_->setPlaceholderText("例: 家のデスクトップ");
    nameField_->setMinimumWidth(220);
    InputFieldStyle::apply(*nameField_);
    renameButton_ = new QPushButton("変える");
    renameButton_->setObjectName("rename");
    name->addRow("この Quillmere の名前", hRow({nameField_, renameButton_}));
    name->setFooter("ほかの機器（Quillmere Recorder）の画面や、登録のときの確認に出る名前です。"
                    "変えても登録はそのままです");
    // A library opened read-only cannot take a new name: the field shows the name as it is and
    // the page says why it cannot be changed, rather than taking a name it would not keep.
    if (const auto& refusal = model_.writeRefusal()) {
        // Just the field is switched off here. The button follows through updateRenameButton(),
        // which asks for the same refusal.
        nameField_->setEnabled(false);
        QLabel* why = captionText("読み取り専用で開いているため、名前は変えられません（" +
                                  QString::fromStdString(*refusal) + "）");
        why->setObjectName("renameRefusal");
        why->setWordWrap(true);
        why->setTextInteractionFlags(Qt::TextSelectableByMouse);
        name->addWidget(why);
    }
    connect(nameField_, &QLineEdit::textChanged, this, [this] { updateRenameButton(); });
    connect(nameField_, &QLineEdit::returnPressed, this, [this] { rename(); });
    connect(renameButton_, &QPushButton::clicked, this, [this] { rename(); });

    FormSection* startup = form->addSection();
    loginSwitch_ = switchBox("ログイン時に起動", services_.launchAtLogin());
    loginSwitch_->setObjectName("launchAtLogin");
    startup->addWidget(loginSwitch_);
    // clicked comes from the user and not from setChecked(), so the correction made in
    // showLoginState() does not call setLaunchAtLogin() a second time.
    connect(loginSwitch_, &QCheckBox::clicked, this, [this](bool on) {
        services_.setLaunchAtLogin(on);
        // The switch shows what the system reports afterwards, so a refused change snaps back.
        showLoginState();
    });
    // The state can also change outside this page; the callback then brings the switch up to date.
    // The page is passed along as the first argument.
    services_.observeLaunchAtLogin(this, [this] { showLoginState(); });

    // Without a feed in the information file nothing could be checked: the switch says so and
    // stays off.
    AppUpdater& updater = model_.updater();
    if (updater.isAvailable()) {
        updateSwitch_ =
            switchBox("アップデートを自動で確認する（1日1回）", updater.automaticallyChecks());
        updateSwitch_->setToolTip(
            "新しい版があれば知らせます。版の一覧を読むだけで、ライブラリの中身は送りません");
        connect(updateSwitch_, &QCheckBox::clicked, this,
                [this](bool on) { model_.updater().setAutomaticallyChecks(on); });
    } else {
        updateSwitch_ = switchBox("アップデートを自動で確認する（この版には更新の配信先が"
                                  "設定されていないため使えません）",
                                  false);
        updateSwitch_->setEnabled(false);
        updateSwitch_->setToolTip("Debian のパッケージで入れたときは、システムの更新で新しく"
                                  "なります");
    }
    updateSwitch_->setObjectName("automaticUpdates");
    startup->addWidget(updateSwitch_);
    // Without a tray the program still runs on with its window closed; starting it again
    // brings the window back.
    startup->setFooter(QSystemTrayIcon::isSystemTrayAvailable()
                           ? "ほかの機器（Quillmere Recorder）から届く録音は、Quillmere "
                             "が起動している間だけ受け取って文字にします。窓を閉じても動き続け、"
                             "トレイのアイコンから開けます"
                           : "ほかの機器（Quillmere Recorder）から届く録音は、Quillmere "
                             "が起動している間だけ受け取って文字にします。窓を閉じても動き続け、"
                             "もう一度 Quillmere を起動すると窓が開きます");
    // The field got its text before textChanged was connected, so the button's first state has to
    // be worked out here.
    updateRenameButton();
}

// Reads the name back after asking for the change, so libraryName_ holds what was kept. If that
// equals the draft the button goes grey; if the name was not taken, the draft still differs and
// the button stays usable for another try.
void GeneralSettingsPage::rename() {
    services_.renameLibrary(nameField_->text().toStdString());
    libraryName_ = services_.libraryName();
    updateRenameButton();
}

// The draft is compared exactly as typed: with "Desk" stored, "Desk" leaves the button off, while
// "Desk 2" turns it on. An empty draft or a library that refuses writing keeps it off whatever the
// name.
void GeneralSettingsPage::updateRenameButton() {
    const QString draft = nameField_->text();
    renameButton_->setEnabled(!model_.writeRefusal() && !blank(draft) &&
                              draft.toStdString() != libraryName_);
}

void GeneralSettingsPage::showLoginState() {
    const bool on = services_.launchAtLogin();
    if (loginSwitch_->isChecked() != on)
        loginSwitch_->setChecked(on);
}

}  // namespace quillmere
