/*
 * Builds the section's widgets once and then keeps them in step with the model. User actions go to
 * the model as calls, and the model's signals come back to `refresh`, which sets visibility, texts
 * and enabled states, or to `rebuildPeers`, which makes the peer rows anew. The widgets keep no
 * state of their own apart from the typed server and key, so a change made elsewhere shows up the
 * same way as one made here. Both update methods touch widgets that the constructor makes, so they
 * first run at its end.
 */
#include "QuillmereRecorder/Pages/TailnetSection.hpp"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereUI/Widgets/FieldStyle.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

constexpr const char* footerText =
    "同じ LAN にいないときも、Tailscale（または自分の Headscale）のアカウントで Quillmere "
    "に届きます。このコンピュータと Quillmere "
    "の機器で、同じアカウントにサインインしてください。Tailscale "
    "の無料のプランは私用のみです（仕事で使うときは有料のプラン）";
constexpr const char* controlHint = "空なら Tailscale";
constexpr const char* keyHint =
    "または認証キー（Tailscale の auth key・Headscale の pre-auth key）";

// A missing key reads as an empty string, so callers test for emptiness alone and need not tell
// "absent" from "present but empty".
std::string entry(const CarrierProcess::TextMap& peer, const char* key) {
    const auto found = peer.find(key);
    return found == peer.end() ? std::string() : found->second;
}

QWidget* column(QWidget* first, QWidget* second) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(first);
    layout->addWidget(second);
    return box;
}

}  // namespace

// The handlers capture `this` and read members such as `control_` that are made further down. That
// works because they run only on later user input or model signals, after the widgets exist.
TailnetSection::TailnetSection(RecorderContext& context, QWidget* parent)
    : FormSection(qs("外からつなぐ"), parent), context_(context) {
    setObjectName("tailnetSection");
    RecorderModel& model = context_.model;

    switch_ = switchBox(qs("Tailscale（または Headscale）でもつなぐ"), model.tailnetEnabled());
    switch_->setObjectName("tailnetSwitch");
    connect(switch_, &QCheckBox::toggled, this, [this](bool on) {
        // A toggle that agrees with the model carries no news, so it is not saved again.
        if (on == context_.model.tailnetEnabled())
            return;
        // The switch saves the server field as it stands, trimmed like a submitted one.
        context_.model.setTailnet(on, control_->text().trimmed().toStdString());
    });
    addWidget(switch_);

    details_ = new QWidget;
    details_->setObjectName("tailnetDetails");
    auto* details = new QVBoxLayout(details_);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(10);

    control_ = new QLineEdit;
    control_->setObjectName("tailnetControl");
    control_->setPlaceholderText(qs(controlHint));
    control_->setAccessibleName(qs(controlHint));
    control_->setMinimumWidth(240);
    InputFieldStyle::apply(*control_);
    // Editing alone changes nothing: Return saves.
    connect(control_, &QLineEdit::returnPressed, this, [this] { submitControl(); });
    // The null entry between label and field stands for the stretch that pushes the field to the
    // far side.
    details->addWidget(hRow({plainLabel(qs("Headscale のサーバー")), nullptr, control_}, 12));

    state_ = secondaryLabel({});
    state_->setObjectName("tailnetState");
    state_->setWordWrap(true);
    state_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    details->addWidget(hRow({plainLabel(qs("様子")), state_}, 12));

    signIn_ = new QWidget;
    signIn_->setObjectName("tailnetSignIn");
    {
        auto* rows = new QVBoxLayout(signIn_);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(8);
        auto* text = plainLabel(
            qs("このコンピュータを tailnet に入れるため、ブラウザでサインインしてください"));
        text->setWordWrap(true);
        signInButton_ = new QPushButton(qs("サインイン"));
        // The size hint plus 16 is the floor: a hint of 90 pixels gives a button at least 106
        // wide.
        signInButton_->setMinimumWidth(signInButton_->sizeHint().width() + 16);
        signInButton_->setObjectName("tailnetSignInButton");
        signInButton_->setDefault(true);
        connect(signInButton_, &QPushButton::clicked, this, [this] { openSignIn(); });
        rows->addWidget(hRow({text, nullptr, signInButton_}));

        // Masked, never copied out of the field, and cleared once handed to the model.
        authKey_ = new QLineEdit;
        authKey_->setObjectName("tailnetAuthKey");
        authKey_->setEchoMode(QLineEdit::Password);
        authKey_->setPlaceholderText(qs(keyHint));
        authKey_->setAccessibleName(qs(keyHint));
        InputFieldStyle::apply(*authKey_);
        useKey_ = new QPushButton(qs("キーで入れる"));
        useKey_->setObjectName("tailnetUseKey");
        // The key field starts empty and has sent no `textChanged` yet, so the button must be
        // disabled by hand here. After that the handler below decides, and a field with only
        // spaces counts as empty.
        useKey_->setEnabled(false);
        connect(authKey_, &QLineEdit::textChanged, this,
                [this](const QString& text) { useKey_->setEnabled(!text.trimmed().isEmpty()); });
        connect(authKey_, &QLineEdit::returnPressed, this, [this] { useKey(); });
        connect(useKey_, &QPushButton::clicked, this, [this] { useKey(); });
        auto* keyRow = new QWidget;
        auto* keyLine = new QHBoxLayout(keyRow);
        keyLine->setContentsMargins(0, 0, 0, 0);
        keyLine->addWidget(authKey_, 1);
        keyLine->addWidget(useKey_);
        rows->addWidget(keyRow);
    }
    details->addWidget(signIn_);

    search_ = new QWidget;
    search_->setObjectName("tailnetSearch");
    {
        auto* rows = new QVBoxLayout(search_);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(8);
        auto* find = new QPushButton(qs("tailnet で Quillmere を探す"));
        find->setMinimumWidth(find->sizeHint().width() + 16);
        find->setObjectName("tailnetFind");
        connect(find, &QPushButton::clicked, this, [this] { context_.model.findTailnetPeers(); });
        rows->addWidget(hRow({find, nullptr}));
        // The peer rows get a layout of their own, so that `rebuildPeers` can clear it without
        // removing the search button above.
        peers_ = new QVBoxLayout;
        peers_->setSpacing(8);
        rows->addLayout(peers_);
    }
    details->addWidget(search_);
    addWidget(details_);
    setFooter(qs(footerText));

    control_->setText(qs(model.tailnetControl()));
    // One full refresh serves four signals, because visibility and texts depend on several model
    // values at once. Peer changes are kept apart: only they replace rows, so a status change
    // leaves the buttons in the list alone.
    const auto update = [this] { refresh(); };
    connect(&model, &RecorderModel::tailnetEnabledChanged, this, update);
    connect(&model, &RecorderModel::tailnetStateChanged, this, update);
    connect(&model, &RecorderModel::tailnetLoginChanged, this, update);
    connect(&model, &RecorderModel::statusChanged, this, update);
    connect(&model, &RecorderModel::tailnetPeersChanged, this, [this] { rebuildPeers(); });
    // Signals tell only of later changes, so what the model already holds is shown by these two
    // direct calls.
    rebuildPeers();
    refresh();
}

// An empty "host" falls through to "ip" just as a missing one does.
std::string TailnetSection::peerTarget(const CarrierProcess::TextMap& peer) {
    const std::string host = entry(peer, "host");
    return host.empty() ? entry(peer, "ip") : host;
}

// Strict parsing rejects a malformed address instead of repairing it. QUrl gives the scheme in
// lower case, so "HTTPS" passes too, while "http" or an empty host fails.
bool TailnetSection::canOpenSignIn(const std::string& url) {
    const QUrl link(qs(url), QUrl::StrictMode);
    return link.isValid() && link.scheme() == "https" && !link.host().isEmpty();
}

void TailnetSection::showEvent(QShowEvent* event) {
    FormSection::showEvent(event);
    // The field starts from the saved address; edits never submitted are dropped.
    control_->setText(qs(context_.model.tailnetControl()));
}

// Safe to repeat at any time, since it derives everything from the model. It leaves the server
// field alone, so a signal arriving while the user types does not overwrite the text.
void TailnetSection::refresh() {
    const RecorderModel& model = context_.model;
    {
        // Setting the box from the model is not a user's choice, so `toggled` is held back while
        // it happens.
        const QSignalBlocker quiet(switch_);
        switch_->setChecked(model.tailnetEnabled());
    }
    details_->setVisible(model.tailnetEnabled());
    state_->setText(qs(model.tailnetState()));
    const auto& login = model.tailnetLogin();
    // Clearing also sends `textChanged`, which disables the key button again.
    if (!login)
        authKey_->clear();  // a key is typed for one sign-in only
    signIn_->setVisible(login.has_value());
    signInButton_->setEnabled(login && canOpenSignIn(*login));
    // A refused address leaves the button disabled, and the tooltip then gives the reason together
    // with the address.
    signInButton_->setToolTip(
        login && !canOpenSignIn(*login)
            ? plainToolTip(qs("https のアドレスではないため開きません: " + *login))
            : QString());
    const auto& status = model.status();
    // The search is hidden only when a status names a library. With no status yet it stays
    // visible.
    search_->setVisible(!status || !status->library);
}

void TailnetSection::rebuildPeers() {
    clearLayout(peers_);
    QFont small = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The fixed-width font takes its size from the caption style, so host names match the small
    // text around them.
    small.setPointSizeF(fontFor(TextStyle::caption).pointSizeF());
    for (const auto& peer : context_.model.tailnetPeers()) {
        QLabel* name = plainLabel(qs(entry(peer, "name")), TextStyle::headline, true);
        QLabel* host = secondaryLabel(qs(entry(peer, "host")), TextStyle::caption);
        host->setFont(small);
        auto* choose = new QPushButton(qs("選ぶ"));
        choose->setObjectName("tailnetChoose");
        // The click handler keeps its own copy, because `peer` refers into the model's list and
        // ends with this loop pass.
        const std::string target = peerTarget(peer);
        // Only an explicit "false" marks a peer as offline: a peer without an "online" entry can
        // still be chosen if it has a target.
        choose->setEnabled(!target.empty() && entry(peer, "online") != "false");
        connect(choose, &QPushButton::clicked, this,
                [this, target] { context_.model.connectViaTailnet(target); });
        QWidget* row = hRow({column(name, host), nullptr, choose});
        row->setObjectName("tailnetPeer");
        row->setProperty("target", qs(target));
        peers_->addWidget(row);
    }
}

// Passes `true` because the field is visible only while the route is on. An empty address is saved
// too and, as the placeholder says, means Tailscale.
void TailnetSection::submitControl() {
    // Pasted addresses often bring a line break or spaces along; none belongs to an address.
    const QString control = control_->text().trimmed();
    control_->setText(control);
    context_.model.setTailnet(true, control.toStdString());
}

void TailnetSection::useKey() {
    // Return in the field comes here without passing the button, so the emptiness check is
    // repeated. `key` is a copy and outlives a clearing of the field by `refresh` during the calls
    // below.
    const QString key = authKey_->text().trimmed();
    if (key.isEmpty())
        return;
    RecorderModel& model = context_.model;
    // The key must be with the model before a dial or a search starts. A known target is dialled
    // directly; without one the search for peers is started instead.
    model.setPendingAuthKey(key.toStdString());
    if (const auto target = model.tailnetTarget())
        model.startTailnetDial(*target);
    else
        model.findTailnetPeers();
    authKey_->clear();
}

void TailnetSection::openSignIn() {
    const auto& login = context_.model.tailnetLogin();
    // The address is checked again at the click, not taken from the button's state. An unset
    // `openURL` makes the click do nothing.
    if (login && canOpenSignIn(*login) && context_.openURL)
        context_.openURL(*login);
}

}  // namespace quillmere
