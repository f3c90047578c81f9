/*
 * Shows and changes how this computer receives recordings: the server, the two outside carriers,
 * pairing requests and registered devices. The fixed widgets are made once and refreshView() sets
 * their text, checks and visibility, while addresses, requests, devices and failures are lists
 * emptied and refilled by their own update methods. The model's signals decide which of these run,
 * and the user's changes go to the model, never straight to the receiver. While the page is shown,
 * a repeating refresh asks the model for a new report; a counter raised on each show and hide ends
 * the loops of earlier showings.
 */
#include "QuillmereApp/Settings/DevicesSettingsPage.hpp"

#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereCore/System/LocalZone.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmerePipeline/Receiving/BoxServer.hpp"
#include "QuillmereUI/Widgets/FieldStyle.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

constexpr const char* receiveFooter =
    "同じ Wi-Fi・LAN にあるコンピュータの Quillmere Recorder は、このコンピュータを自動で見つけ"
    "ます。"
    "外（会社など）から送るときは、VPN（Tailscale・WireGuard など）で届くアドレスを Recorder "
    "に入れてください。届かない間、Recorder は録音を手元に貯めておき、つながったら送ります。"
    "届くのは、このコンピュータの鍵で暗号化した封筒だけです。ファイアウォールを使っているときは、"
    "受け口のポートと mDNS（UDP 5353）を同じ LAN に開けてください";

// The peer-to-peer route is our own carrier with our own relay: the footer names no outside
// operator.
constexpr const char* outsideFooter =
    "同じ LAN にない機器（会社のノートパソコンなど）からも、VPN を用意せずにこのコンピュータ"
    "へ届けられます。Tailscale（または自前の Headscale）では、このコンピュータと送る側の機器が同じ"
    "アカウントにサインインします（Tailscale の無料プランは個人での利用に限られます）。P2P "
    "はアカウントが要らず、直接つながらないときは中継を通ります。中身は暗号化されたままです";

// Shown while the server cannot listen: the port row above it is where that is mended.
constexpr const char* portHint =
    "ほかの番号を「ポート」に入れて「受け取る」を押してください（ほかのプログラムを閉じたとき"
    "は、そのまま「受け取る」で試し直せます）。番号を変えたら、外から送る Recorder には新しい"
    "番号のアドレスを入れてください";

constexpr const char* authKeyNote =
    "Tailscale は管理画面の「Keys」で作る auth key、Headscale はサーバーで headscale "
    "preauthkeys create を実行して作るキーです。Headscale "
    "はこれを使うと、サーバーで登録のコマンドを打たずに済みます。キーは保存しません";

// Stands in for the lists while there is neither a request nor an approved device; updateStatus()
// decides that.
constexpr const char* emptyHint =
    "送る側のコンピュータで Quillmere Recorder を開き、メニューの「登録と送り先…」でこの"
    "コンピュータを選んで登録を申し込むと、ここに出ます";

// The button's enabled state and applyAuthKey() both use this, so a field holding nothing but
// blanks counts as empty in both places.
QString trimmedKey(const QString& text) {
    // Spaces, tabs and line breaks at both ends.
    return text.trimmed();
}

QLabel* caption(const QString& text) {
    auto* label = secondaryLabel(text, TextStyle::caption);
    label->setWordWrap(true);
    return label;
}

QLabel* redCaption(const QString& text) {
    auto* label = plainLabel(text, TextStyle::caption);
    label->setWordWrap(true);
    setTextColor(*label, QColor(Qt::red));
    return label;
}

// The system's fixed-width family at the size of the given text style, so that codes and addresses
// sit beside ordinary text of that style.
QFont monospaced(TextStyle style) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(fontFor(style).pointSizeF());
    return font;
}

void copyText(const QString& text) {
    if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
}

// Tries the first theme icon, then the second; when the theme has neither, the label stays empty.
// Its width is fixed at 32 for a 28-pixel picture, so the texts beside it line up with or without
// an icon.
QLabel* symbolLabel(const QString& theme, const QString& fallback) {
    auto* label = new QLabel;
    const QIcon icon = QIcon::fromTheme(theme, QIcon::fromTheme(fallback));
    if (!icon.isNull())
        label->setPixmap(icon.pixmap(28, 28));
    label->setFixedWidth(32);
    return label;
}

/// A labelled row: the title on the leading edge, the value after it in the secondary style.
QWidget* labelledRow(const QString& title, QLabel*& value) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(plainLabel(title));
    layout->addStretch();
    // `value` is an out parameter: the caller passes a member such as `serverState_`, which
    // refreshView() later writes to. The label belongs to the row through its layout, so the
    // member is valid as long as the row is.
    value = secondaryLabel({});
    value->setWordWrap(true);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(value, 1);
    return row;
}

}  // namespace

DevicesSettingsPage::DevicesSettingsPage(AppModel& model, QWidget* parent)
    : DevicesSettingsPage(model, {}, parent) {}

DevicesSettingsPage::DevicesSettingsPage(AppModel& model, Scheduler scheduler, QWidget* parent)
    : QWidget(parent), model_(model), scheduler_(std::move(scheduler)) {
    // With no scheduler given, a Qt timer is used. `this` is its context object, so work still
    // waiting is dropped when the page is destroyed; a scheduler passed in has to see to that
    // itself, since the work it gets points at the page. Seconds are rounded to milliseconds: 0.25
    // becomes 250.
    if (!scheduler_)
        scheduler_ = [this](double seconds, std::function<void()> work) {
            QTimer::singleShot(static_cast<int>(std::lround(seconds * 1000)), this,
                               std::move(work));
        };
    // The widgets must exist before refreshView() writes to them, and the signals are connected
    // last, so no update can run on a half-built page.
    build();
    refreshView();
    auto refresh = [this] { refreshView(); };
    connect(&model_, &AppModel::settingsChanged, this, refresh);
    connect(&model_, &AppModel::serverStateChanged, this, refresh);
    connect(&model_, &AppModel::tailnetStateChanged, this, refresh);
    connect(&model_, &AppModel::tailnetLoginChanged, this, refresh);
    connect(&model_, &AppModel::p2pStateChanged, this, refresh);
    connect(&model_, &AppModel::p2pNodeChanged, this, refresh);
    connect(&model_, &AppModel::serverAddressesChanged, this, [this] { updateAddresses(); });
    connect(&model_, &AppModel::boxReportChanged, this, [this] {
        updateRequests();
        updateStatus();
    });
    // The check code in a request row is computed from the library's card as well, so the rows are
    // made again when that card arrives or changes.
    connect(&model_, &AppModel::libraryCardChanged, this, [this] { updateRequests(); });
    connect(&model_, &AppModel::devicesChanged, this, [this] {
        updateDevices();
        updateStatus();
    });
    // The count of waiting chunks appears in the status line alone; the device and request rows
    // can stay.
    connect(&model_, &AppModel::pendingChunksChanged, this, [this] { updateStatus(); });
}

// Runs the edit first, then saves, so that what is applied already contains the change. Handlers
// that change whether or where the server listens also call refreshBox() afterwards, so the report
// need not wait for the next turn of the loop.
void DevicesSettingsPage::editSetting(const std::function<void()>& edit) {
    edit();
    // Saving applies receiving, and with it both carriers.
    model_.saveSettings();
}

void DevicesSettingsPage::build() {
    auto* page = new QVBoxLayout(this);
    page->setSpacing(14);

    // This computer receives.
    auto* local = new QGroupBox(qs("このコンピュータで受け取る"));
    auto* localLayout = new QVBoxLayout(local);
    receive_ = new QCheckBox(qs("ほかの機器から録音を受け取る"));
    // `toggled` also fires when code sets the box. The comparison with the stored value ends such
    // a call, so that showing a setting cannot save it again.
    connect(receive_, &QCheckBox::toggled, this, [this](bool on) {
        if (on == model_.settings().receiveEnabled)
            return;
        editSetting([&] { model_.editSettings([on](AppSettings& s) { s.receiveEnabled = on; }); });
        model_.refreshBox();
    });
    localLayout->addWidget(receive_);
    // Everything that makes sense only while receiving is on sits in this one widget, so a single
    // setVisible() hides it all.
    receiveDetails_ = new QWidget;
    auto* details = new QVBoxLayout(receiveDetails_);
    details->setContentsMargins(0, 0, 0, 0);
    details->addWidget(labelledRow(qs("受け口"), serverState_));
    {
        auto* row = new QHBoxLayout;
        row->addWidget(plainLabel(qs("ポート")));
        row->addStretch();
        port_ = new QSpinBox;
        // Port 0 would let the system choose a port, and no sender could be told the number in
        // advance; the field does not accept it.
        port_->setRange(1, 65535);
        port_->setAccessibleName(qs("ポート"));
        row->addWidget(port_);
        usePort_ = new QPushButton(qs("受け取る"));
        // Also with the port unchanged: once the other program is gone, this tries again.
        connect(usePort_, &QPushButton::clicked, this, [this] {
            const std::int64_t chosen = port_->value();
            editSetting(
                [&] { model_.editSettings([chosen](AppSettings& s) { s.serverPort = chosen; }); });
            model_.refreshBox();
        });
        row->addWidget(usePort_);
        details->addLayout(row);
    }
    portHint_ = caption(qs(portHint));
    details->addWidget(portHint_);
    // An empty layout kept as a place holder: updateAddresses() fills it and may empty it again
    // without touching the rows around it.
    addresses_ = new QVBoxLayout;
    details->addLayout(addresses_);
    localLayout->addWidget(receiveDetails_);
    localLayout->addWidget(caption(qs(receiveFooter)));
    page->addWidget(local);

    // From outside.
    outside_ = new QGroupBox(qs("外から受け取る"));
    auto* outside = new QVBoxLayout(outside_);
    tailnet_ = new QCheckBox(qs("Tailscale（または Headscale）でも受け取る"));
    connect(tailnet_, &QCheckBox::toggled, this, [this](bool on) {
        if (on == model_.settings().tailnetEnabled)
            return;
        editSetting([&] { model_.editSettings([on](AppSettings& s) { s.tailnetEnabled = on; }); });
    });
    outside->addWidget(tailnet_);
    tailnetDetails_ = new QWidget;
    auto* tailnet = new QVBoxLayout(tailnetDetails_);
    tailnet->setContentsMargins(0, 0, 0, 0);
    {
        auto* row = new QHBoxLayout;
        row->addWidget(plainLabel(qs("Headscale のサーバー")));
        control_ = new QLineEdit;
        control_->setPlaceholderText(qs("空なら Tailscale"));
        control_->setAccessibleName(qs("空なら Tailscale"));
        InputFieldStyle::apply(*control_);
        // Typing changes the settings in memory only; Return applies them.
        connect(control_, &QLineEdit::textEdited, this, [this](const QString& text) {
            model_.editSettings(
                [value = text.toStdString()](AppSettings& s) { s.tailnetControl = value; });
        });
        // The text is already in the model's settings through `textEdited`, so Return has nothing
        // left to do but save. `textEdited` is silent when refreshView() calls setText(), and thus
        // reacts to the user alone.
        connect(control_, &QLineEdit::returnPressed, this, [this] { model_.saveSettings(); });
        row->addWidget(control_, 1);
        tailnet->addLayout(row);
    }
    tailnet->addWidget(labelledRow(qs("様子"), tailnetState_));
    // Holds both ways into the tailnet, the browser and the key; refreshView() shows it while a
    // sign-in is waiting.
    signIn_ = new QWidget;
    {
        auto* signIn = new QVBoxLayout(signIn_);
        signIn->setContentsMargins(0, 0, 0, 0);
        auto* row = new QHBoxLayout;
        auto* text = plainLabel(
            qs("このコンピュータを tailnet に入れるため、ブラウザでサインインしてください"),
            TextStyle::callout);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        auto* open = new QPushButton(qs("サインイン"));
        open->setDefault(true);
        connect(open, &QPushButton::clicked, this, [this] { model_.openTailnetLogin(); });
        row->addWidget(open);
        signIn->addLayout(row);
        // The auth key lives in this field only: never in the settings or a file.
        auto* keyRow = new QHBoxLayout;
        authKey_ = new QLineEdit;
        authKey_->setEchoMode(QLineEdit::Password);
        authKey_->setPlaceholderText(qs("または認証キー"));
        authKey_->setAccessibleName(qs("または認証キー"));
        InputFieldStyle::apply(*authKey_);
        applyKey_ = new QPushButton(qs("キーで入れる"));
        // `textChanged`, unlike `textEdited`, also fires on clear(), so the button goes off again
        // once a key has been handed over or the field was emptied by refreshView().
        connect(authKey_, &QLineEdit::textChanged, this, [this](const QString& text) {
            applyKey_->setEnabled(!trimmedKey(text).isEmpty());
        });
        connect(authKey_, &QLineEdit::returnPressed, this, [this] { applyAuthKey(); });
        connect(applyKey_, &QPushButton::clicked, this, [this] { applyAuthKey(); });
        // An empty field has sent no signal yet, so the first state is set by hand.
        applyKey_->setEnabled(false);
        keyRow->addWidget(authKey_, 1);
        keyRow->addWidget(applyKey_);
        signIn->addSpacing(4);
        signIn->addLayout(keyRow);
        signIn->addSpacing(4);
        signIn->addWidget(caption(qs(authKeyNote)));
    }
    tailnet->addWidget(signIn_);
    outside->addWidget(tailnetDetails_);

    p2p_ = new QCheckBox(qs("P2P（qm-direct）でも受け取る"));
    connect(p2p_, &QCheckBox::toggled, this, [this](bool on) {
        if (on == model_.settings().p2pEnabled)
            return;
        editSetting([&] { model_.editSettings([on](AppSettings& s) { s.p2pEnabled = on; }); });
    });
    outside->addWidget(p2p_);
    p2pDetails_ = new QWidget;
    auto* p2p = new QVBoxLayout(p2pDetails_);
    p2p->setContentsMargins(0, 0, 0, 0);
    p2p->addWidget(labelledRow(qs("様子"), p2pState_));
    nodeRow_ = new QWidget;
    {
        auto* nodeLayout = new QVBoxLayout(nodeRow_);
        nodeLayout->setContentsMargins(0, 0, 0, 0);
        auto* row = new QHBoxLayout;
        node_ = new QLabel;
        node_->setFont(monospaced(TextStyle::caption));
        node_->setTextFormat(Qt::PlainText);
        node_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        node_->setMinimumWidth(40);
        // The code is one long word that cannot wrap. Ignoring its width keeps it from stretching
        // the whole page; in a narrow window it is cut off, down to 40 pixels, and the copy button
        // still gives the full text.
        node_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(node_, 1);
        auto* copy = new QPushButton(qs("コードをコピー"));
        // Asks the model at the moment of the click, so a code that changed meanwhile is copied in
        // its new form; with no code, the clipboard is left alone.
        connect(copy, &QPushButton::clicked, this, [this] {
            if (auto code = model_.p2pNode())
                copyText(qs(*code));
        });
        row->addWidget(copy);
        nodeLayout->addLayout(row);
        nodeLayout->addWidget(
            caption(qs("外にいる機器で初めて登録するときは、このコードを Recorder "
                       "の「アドレス」に入れてください（一度登録した機器は自動で使います）")));
    }
    p2p->addWidget(nodeRow_);
    outside->addWidget(p2pDetails_);
    outside->addWidget(caption(qs(outsideFooter)));
    page->addWidget(outside_);

    // Pairing requests and registered devices.
    devicesSection_ = new QGroupBox(qs("登録した機器"));
    auto* devices = new QVBoxLayout(devicesSection_);
    requests_ = new QVBoxLayout;
    devices->addLayout(requests_);
    deviceRows_ = new QVBoxLayout;
    devices->addLayout(deviceRows_);
    hint_ = secondaryLabel(qs(emptyHint), TextStyle::callout);
    hint_->setWordWrap(true);
    devices->addWidget(hint_);
    status_ = caption({});
    devices->addWidget(status_);
    failures_ = new QVBoxLayout;
    devices->addLayout(failures_);
    page->addWidget(devicesSection_);
    page->addStretch();

    // The lists get their first content here, because refreshView() does not fill them. These
    // calls come last, since the updates use labels and layouts made above, such as `hint_` and
    // `status_`.
    updateAddresses();
    updateRequests();
    updateDevices();
    updateStatus();
}

// Brings the fixed widgets in line with the model and may be called at any time after build(). It
// reads everything afresh, so one method can serve the settings, server, tailnet and P2P signals
// alike.
void DevicesSettingsPage::refreshView() {
    const auto& settings = model_.settings();
    const bool receiving = settings.receiveEnabled;
    {
        // Setting the checks would otherwise send `toggled` into the handlers made in build(). The
        // blockers last to the end of this block, after which the boxes react to the user again.
        const QSignalBlocker blockReceive(receive_), blockTailnet(tailnet_), blockP2P(p2p_);
        receive_->setChecked(receiving);
        tailnet_->setChecked(settings.tailnetEnabled);
        p2p_->setChecked(settings.p2pEnabled);
    }
    // setText() moves the cursor to the end. While the user types, the settings already hold the
    // same text, so the comparison leaves the field alone and typing in the middle of an address
    // is not disturbed.
    if (control_->text().toStdString() != settings.tailnetControl)
        control_->setText(qs(settings.tailnetControl));
    serverState_->setText(qs(model_.serverState()));
    // Typing in the port field is kept until the stored port itself changes.
    if (settings.serverPort != shownPort_) {
        // With 8080 stored and 9000 typed, a change of server state leaves 9000 standing. Once the
        // button stores 9000, the two differ and the field is set again. The stored value is
        // remembered unclamped, so one outside the range is also written just once and not at each
        // refresh.
        shownPort_ = settings.serverPort;
        port_->setValue(static_cast<int>(AppModel::clampedPort(settings.serverPort)));
    }
    // An address copied while nothing of ours listens would reach whatever holds the port.
    const bool listening = BoxServer::listens(model_.serverState());
    // The copy buttons belong to rows that come and go, so they are looked up by object name
    // instead of being kept in a member; updateAddresses() must give them this same name.
    for (auto* copy : receiveDetails_->findChildren<QPushButton*>(qs("copy-address")))
        copy->setEnabled(listening);
    // Tied to the wording of the server's state: the hint appears when that text begins with these
    // words, so a change to the message has to be made here too.
    portHint_->setVisible(model_.serverState().starts_with("待ち受けできません"));
    tailnetState_->setText(qs(model_.tailnetState()));
    p2pState_->setText(qs(model_.p2pState()));
    node_->setText(qs(model_.p2pNode().value_or("")));

    receiveDetails_->setVisible(receiving);
    outside_->setVisible(receiving);
    devicesSection_->setVisible(receiving);
    tailnetDetails_->setVisible(settings.tailnetEnabled);
    // A sign-in left over in the model does not count while the tailnet is switched off.
    const bool signingIn = settings.tailnetEnabled && model_.tailnetLogin().has_value();
    if (!signingIn)
        authKey_->clear();  // shown again, the key field starts empty
    signIn_->setVisible(signingIn);
    p2pDetails_->setVisible(settings.p2pEnabled);
    nodeRow_->setVisible(settings.p2pEnabled && model_.p2pNode().has_value());
}

void DevicesSettingsPage::updateAddresses() {
    clearLayout(addresses_);
    // A refused write is checked before the addresses are listed, so a read-only library shows the
    // notice in their place.
    if (model_.writeRefusal()) {
        // Nothing can be taken in: an address to copy would lead a device to a library that
        // refuses what it sends.
        QLabel* line = caption(qs("読み取り専用で開いたライブラリなので、ほかの機器からは受け取れ"
                                  "ません"));
        line->setObjectName("readOnlyReceiving");
        line->setWordWrap(true);
        addresses_->addWidget(line);
        return;
    }
    for (const auto& address : model_.serverAddresses()) {
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* text = new QLabel(qs(address));
        text->setTextFormat(Qt::PlainText);
        text->setFont(monospaced(TextStyle::callout));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(text);
        layout->addStretch();
        auto* copy = new QPushButton(qs("コピー"));
        copy->setObjectName(qs("copy-address"));
        // refreshView() switches the buttons that exist when it runs; a row made later has to take
        // the present state itself.
        copy->setEnabled(BoxServer::listens(model_.serverState()));
        connect(copy, &QPushButton::clicked, this, [value = qs(address)] { copyText(value); });
        layout->addWidget(copy);
        addresses_->addWidget(row);
    }
}

// Makes one row for each pairing request in the latest report, replacing all earlier rows. It
// finishes with updateStatus(), as the empty hint depends on whether there are requests.
void DevicesSettingsPage::updateRequests() {
    clearLayout(requests_);
    for (const auto& card : model_.boxReport().requests) {
        auto* row = new QWidget;
        row->setObjectName(qs("request:" + card.id));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 4, 0, 4);
        layout->setAlignment(Qt::AlignTop);
        layout->addWidget(
            symbolLabel(QStringLiteral("computer-laptop"), QStringLiteral("computer")), 0,
            Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = plainLabel(qs("「" + card.name + "」が送り手としての登録を求めています"),
                                 TextStyle::headline, true);
        title->setWordWrap(true);
        texts->addWidget(title);
        // The code is derived from both cards, the library's and the sender's, for the user to
        // compare with the one on the sending computer. Until the library's card is known the row
        // appears without it, and `libraryCardChanged` brings the code in.
        if (const auto& library = model_.libraryCard()) {
            auto* code = plainLabel(qs("確認コード " + Card::checkCode(*library, card)),
                                    TextStyle::title2, true);
            QFont font = code->font();
            font.setStyleHint(QFont::Monospace);
            font.setFamilies({QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
            code->setFont(font);
            texts->addWidget(code);
        }
        texts->addWidget(
            caption(qs("送る側の画面に同じ数字が出ていることを確かめてから許可してください")));
        layout->addLayout(texts, 1);
        auto* decline = new QPushButton(qs("断る"));
        // Each button keeps the card it was made with: approving binds exactly the card shown.
        connect(decline, &QPushButton::clicked, this, [this, card] { model_.decline(card); });
        layout->addWidget(decline, 0, Qt::AlignTop);
        auto* approve = new QPushButton(qs("許可"));
        approve->setDefault(true);
        connect(approve, &QPushButton::clicked, this, [this, card] { model_.approve(card); });
        layout->addWidget(approve, 0, Qt::AlignTop);
        requests_->addWidget(row);
    }
    updateStatus();
}

// With 5 recordings received, 2 files refused and 3 duplicates the text reads "最後に受け取った:
// (time)・5件（受け取れなかったファイル 2件・もうある録音 3件）". Counts of zero are left out, and so are the brackets when
// both are zero. A device that has delivered nothing yet can still show them after "まだ受け取っていません".
std::string DevicesSettingsPage::receivedText(const Device& device) {
    std::string text = device.lastReceivedAt
                           ? "最後に受け取った: " + Formatters::dateTime(*device.lastReceivedAt) +
                                 "・" + std::to_string(device.receivedCount) + "件"
                           : std::string("まだ受け取っていません");
    std::string apart;
    if (device.refusedCount > 0)
        apart = "受け取れなかったファイル " + std::to_string(device.refusedCount) + "件";
    if (device.duplicateCount > 0)
        apart += (apart.empty() ? "" : "・") + std::string("もうある録音 ") +
                 std::to_string(device.duplicateCount) + "件";
    if (!apart.empty())
        text += "（" + apart + "）";
    return text;
}

// Goes through the devices twice: first to count how often each name occurs, then to make the
// rows. Devices that are not approved are passed over both times, so one of them with the same
// name does not make an approved device show its id.
void DevicesSettingsPage::updateDevices() {
    clearLayout(deviceRows_);
    std::map<std::string, int> named;
    for (const auto& device : model_.devices())
        if (device.status == Device::Status::approved)
            ++named[device.name];
    for (const auto& device : model_.devices()) {
        if (device.status != Device::Status::approved)
            continue;
        auto* row = new QWidget;
        row->setObjectName(qs("device:" + device.id));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(
            symbolLabel(QStringLiteral("computer-laptop"), QStringLiteral("computer")));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);

        auto* name = new QLineEdit(qs(device.name));
        name->setPlaceholderText(qs("名前"));
        name->setAccessibleName(qs("名前"));
        name->setToolTip(qs("取り込んだ録音の「録音元」になる名前です"));
        InputFieldStyle::apply(*name);
        name->setFont(fontFor(TextStyle::headline, true));
        // The name is handed over on Return; until then it exists in this field alone, and a
        // rebuild of the list starts again from the model's name. The handler may hold the field's
        // pointer because the field is the sender and the connection ends with it.
        connect(name, &QLineEdit::returnPressed, this,
                [this, device, name] { model_.renameDevice(device, name->text().toStdString()); });
        texts->addWidget(name);
        // Two computers of one name ("vm") are told apart by their ids.
        if (named[device.name] > 1) {
            auto* id = caption(qs("機器の ID: " + device.id));
            id->setObjectName("deviceID");
            texts->addWidget(id);
        }

        QLabel* received = caption(qs(receivedText(device)));
        received->setObjectName("deviceReceived");
        texts->addWidget(received);
        if (device.lastError)
            texts->addWidget(redCaption(qs(*device.lastError)));

        auto* mirror = new QCheckBox(
            qs("会話を見られる（文字・要約・議事録。その機器の AI からも検索できる）"));
        mirror->setFont(fontFor(TextStyle::callout));
        // Set before the signal is connected, so showing the stored state does not call
        // setMirror(). The two boxes below follow the same order.
        mirror->setChecked(device.mirror);
        mirror->setToolTip(qs(
            "会話の文字・要約・議事録・題名を、この機器の鍵で暗号化して受け口に用意します。その機器"
            "の Quillmere Recorder が受け取り、「会話」の窓で読めて、そこの Claude Code などから "
            "MCP で検索できます。届ける範囲は設定「AI 連携」の期間と録音元と同じです"));
        connect(mirror, &QCheckBox::toggled, this,
                [this, device](bool on) { model_.setMirror(device, on); });
        texts->addWidget(mirror);
        // Audio and editing are additions to seeing the conversations, so their boxes exist only
        // while the mirror is on.
        if (device.mirror) {
            auto* rights = new QVBoxLayout;
            rights->setSpacing(2);
            rights->setContentsMargins(20, 0, 0, 0);
            auto* audio = new QCheckBox(qs("音声も聞ける"));
            audio->setFont(fontFor(TextStyle::callout));
            audio->setChecked(device.allowAudio);
            audio->setToolTip(qs("その機器の Recorder "
                                 "で再生するときに、会話の音声をその機器の鍵で暗号化して渡します"
                                 "（届ける範囲の会話だけ）"));
            // Both rights travel in one call, so each box sends its own new state together with
            // the other right as it was when the row was made. With audio off and editing on,
            // turning audio on sends (true, true). The row must therefore be made again after a
            // change, which `devicesChanged` does, or the next click would send an outdated
            // partner.
            connect(audio, &QCheckBox::toggled, this, [this, device](bool on) {
                model_.setDeviceAccess(device, on, device.allowEdit);
            });
            rights->addWidget(audio);
            auto* edit =
                new QCheckBox(qs("手を入れられる（議事録を作る・題名・種類・ゴミ箱に入れる）"));
            edit->setFont(fontFor(TextStyle::callout));
            edit->setChecked(device.allowEdit);
            edit->setToolTip(qs("その機器の Recorder から頼まれたことを、この Quillmere "
                                "で行います。ゴミ箱に入れた会話は、30日のあいだ「ゴミ箱」から戻せ"
                                "ます"));
            connect(edit, &QCheckBox::toggled, this, [this, device](bool on) {
                model_.setDeviceAccess(device, device.allowAudio, on);
            });
            rights->addWidget(edit);
            texts->addLayout(rights);
            texts->addWidget(
                caption(device.mirrorSentAt
                            ? qs("会話を届けた: " + Formatters::dateTime(*device.mirrorSentAt))
                            : qs("会話を届ける準備中（次の見回りで届けます）")));
        }
        layout->addLayout(texts, 1);
        auto* remove = new QPushButton(qs("外す"));
        remove->setToolTip(
            qs("登録を外します。受け取ってまだ取り込んでいない、この機器からの録音も消えます"));
        connect(remove, &QPushButton::clicked, this,
                [this, device] { model_.removeDevice(device); });
        layout->addWidget(remove);
        deviceRows_->addWidget(row);
    }
}

// Depends on the devices, the report and the pending count, so it runs after a change to any of
// them. One request or one approved device is enough to hide the hint; a device of another status
// does not count.
void DevicesSettingsPage::updateStatus() {
    bool anyDevice = false;
    for (const auto& device : model_.devices())
        anyDevice = anyDevice || device.status == Device::Status::approved;
    hint_->setVisible(model_.boxReport().requests.empty() && !anyDevice);
    status_->setText(qs(statusText(model_.boxReport(), model_.pendingChunks())));
    // The failures are those of the latest report, not a growing list: an error missing from the
    // new report disappears.
    clearLayout(failures_);
    for (const auto& failure : model_.boxReport().failed)
        failures_->addWidget(redCaption(qs(failure)));
}

// With 3 chunks, none pending and 2 conversations prepared at 9:05:07, the result is "最後に見回った時刻
// 9:05:07・常時録音の塊を 3件受け取り・会話を 2件用意". Parts with a count of zero are left out.
std::string DevicesSettingsPage::statusText(const InboxReceiver::Report& report,
                                            std::int64_t pendingChunks) {
    std::string time;
    // When the time cannot be read in the local zone, `time` stays empty and the line still gives
    // its counts. The longest usual form, "23:59:59", takes 9 of the 16 characters with its end
    // mark, and snprintf() never writes past the buffer.
    if (auto reading = LocalZone::reading(report.at)) {
        char text[16];
        std::snprintf(text, sizeof text, "%d:%02d:%02d", reading->hour, reading->minute,
                      reading->second);
        time = text;
    }
    std::string out = "最後に見回った時刻 " + time;
    if (report.chunks > 0)
        out += "・常時録音の塊を " + std::to_string(report.chunks) + "件受け取り";
    if (pendingChunks > 0)
        out += "・会話への区切り待ちの塊 " + std::to_string(pendingChunks) +
               "件（無音が2分続くと会話になります）";
    if (report.mirrored > 0)
        out += "・会話を " + std::to_string(report.mirrored) + "件用意";
    return out;
}

// Return in the field arrives here even while the button is disabled, hence the check for an empty
// key. The field is cleared as soon as the model has been given the key, so that it does not stay
// on the page.
void DevicesSettingsPage::applyAuthKey() {
    const QString key = trimmedKey(authKey_->text());
    if (key.isEmpty())
        return;
    model_.applyTailnet(key.toStdString());
    authKey_->clear();
}

void DevicesSettingsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Raising the counter gives this showing a number of its own and makes any waiting call of an
    // earlier one out of date. Two show events in a row therefore still leave a single loop.
    refreshLoop(++shown_);
}

void DevicesSettingsPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The waiting call is not cancelled; it finds a different number when it comes and does
    // nothing. If the page was shown as 5, hiding makes it 6 and the call holding 5 ends the loop.
    ++shown_;
}

void DevicesSettingsPage::refreshLoop(std::uint64_t generation) {
    if (generation != shown_)
        return;  // left since, or shown again with a loop of its own
    // Refreshes first and waits afterwards, so the page asks for new data as soon as it is shown.
    // The next call must come later through the scheduler: one that ran the work at once would
    // recurse without end.
    model_.refreshBox();
    scheduler_(refreshInterval, [this, generation] { refreshLoop(generation); });
}

}  // namespace quillmere
