/*
 * Names this recorder and leads the user from finding a library to being registered with it. The
 * constructor makes a fixed frame with three row containers, for the destination, the libraries
 * found and the candidate or notices, and model signals clear and refill these. A chosen or typed
 * address goes to the model's connect(), a node code first through a P2P dial; once the model has
 * a candidate, its row offers the request and then confirms the check code before request() is
 * called. While the page is shown, cycleLoop() keeps ticking the model, and the counter shown_
 * ends loops left from earlier shows.
 */
#include "QuillmereRecorder/Pages/PairingView.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSysInfo>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

#include "QuillmereRecorder/Pages/TailnetSection.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereTransfer/Carriers/P2PConfig.hpp"
#include "QuillmereTransfer/Carriers/SenderTarget.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/FieldStyle.hpp"
#include "QuillmereUI/Widgets/FlowRow.hpp"
#include "QuillmereUI/Widgets/SettingsSymbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

constexpr const char* nameFooter =
    "登録を申し込むときに相手に見える名前です。受け取った録音の「録音元」になります（相手の画面で"
    "変えることもできます）";
constexpr const char* destinationFooter =
    "Quillmere に届かない間（Quillmere の機器がスリープしている・同じネットワークにいない・VPN "
    "が切れている）は、録った音をこのコンピュータに貯めておき、届くようになったら送ります";
constexpr const char* noneFound =
    "同じ Wi-Fi・LAN に Quillmere が見つかりません。Quillmere "
    "の設定「ほかの機器」で「ほかの機器から録音を受け取る」をオンにしてください";
constexpr const char* addressHint =
    "アドレス（例 http://library.local:8124・http://100.64.0.5:8124）か P2P のコード";
constexpr const char* chooseFooter =
    "外（会社など）から送るときは、Quillmere の設定「ほかの機器」に出ているアドレスのうち、VPN"
    "（Tailscale・WireGuard など）で届くものを入れてください";
// Goes under a candidate that has not been offered yet; confirmHint takes its place once
// candidate.offered is set.
constexpr const char* offerHint = "申し込んだあと、Quillmere "
                                  "の画面に同じ数字が出ていることを確かめて、そちらで許可してくだ"
                                  "さい";
constexpr const char* confirmHint =
    "Quillmere の画面（設定「ほかの機器」）に、この申し込みと同じ確認コードが出ていますか。同じと"
    "きだけ「同じ数字です」を押してください。押すまで、この Quillmere には録音を送りません";
// Goes under a registered destination whose status is not approved, when the remaining step is on
// the library's screen.
constexpr const char* waitingHint = "Quillmere の画面（設定「ほかの機器」）に同じ数字が出ていれば、"
                                    "そちらで「許可」を押してください";

// The family comes from the system's fixed-width font and the size from the text style, so
// addresses and ids match the captions around them.
QFont monospaced(TextStyle style, bool bold = false) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(fontFor(style).pointSizeF());
    font.setBold(bold);
    return font;
}

QLabel* monoCaption(const QString& text) {
    QLabel* label = secondaryLabel(text, TextStyle::caption);
    label->setFont(monospaced(TextStyle::caption));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

/// The check code in large bold type with digits of one width.
QLabel* codeLabel(const std::string& text) {
    QLabel* label = plainLabel(qs(text), TextStyle::title2, true);
    QFont font = label->font();
    // Only the family is replaced here, so the title size and bold weight given by plainLabel()
    // stay.
    font.setFamilies({QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
    label->setFont(font);
    label->setObjectName("checkCode");
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* symbolImage(const QString& name, int size) {
    auto* label = new QLabel;
    label->setObjectName("symbol");
    // The name is kept as a property because the pixmap alone doesn't tell which symbol the label
    // shows.
    label->setProperty("symbol", name);
    label->setPixmap(settingsIcon(name, secondaryColor()).pixmap(size, size));
    return label;
}

/// A symbol and a text in `color`, in the caption size.
QWidget* captionSymbolLabel(const QString& symbol, const QString& text, const QColor& color) {
    QWidget* label = symbolLabel(symbol, text, color);
    if (auto* words = label->findChild<QLabel*>("symbolText"))
        words->setFont(fontFor(TextStyle::caption));
    return label;
}

QVBoxLayout* columnIn(QWidget* box) {
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    return layout;
}

/// A container whose rows a page builds again from the model.
QVBoxLayout* rowsIn(FormSection& section, int spacing = 10) {
    // The box becomes the layout's parent widget, and rebuildLower() relies on this to hide the
    // container as a whole. The spacing given by columnIn() is for lines of text within a row; the
    // wider one set here separates rows.
    auto* box = new QWidget;
    auto* layout = columnIn(box);
    layout->setSpacing(spacing);
    section.addWidget(box);
    return layout;
}

/// A push button with room around its text (the style's own margin is tight for Japanese).
QPushButton* roomyButton(const QString& text) {
    auto* button = new QPushButton(text);
    button->setMinimumWidth(button->sizeHint().width() + 16);
    return button;
}

// Separator_Space covers the full-width Japanese space as well as the ordinary one. A tab belongs
// to the control characters and so needs its own test, while a line break matches neither and is
// not blank.
bool isBlank(QChar c) { return c == '\t' || c.category() == QChar::Separator_Space; }

}  // namespace

PairingView::PairingView(RecorderContext& context, QWidget* parent, Scheduler scheduler)
    : QWidget(parent), context_(context), scheduler_(std::move(scheduler)) {
    setObjectName("pairingView");
    // Callers can pass a scheduler of their own; without one, a single-shot timer is used. Its
    // context object is this page, so work still waiting is dropped when the page is destroyed.
    // Seconds are rounded to whole milliseconds: 0.25 becomes 250.
    if (!scheduler_)
        scheduler_ = [this](double seconds, std::function<void()> work) {
            QTimer::singleShot(static_cast<int>(std::lround(seconds * 1000)), this,
                               std::move(work));
        };
    RecorderModel& model = context_.model;
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    form_ = new SettingsForm;
    page->addWidget(form_);

    // This recorder's name and id.
    FormSection* nameSection = form_->addSection();
    name_ = new QLineEdit;
    name_->setObjectName("recorderName");
    name_->setPlaceholderText(qs("名前"));
    name_->setAccessibleName(qs("名前"));
    name_->setMinimumWidth(240);
    InputFieldStyle::apply(*name_);
    // The name reaches the model on Enter only; typing alone changes nothing there.
    connect(name_, &QLineEdit::returnPressed, this,
            [this] { context_.model.rename(name_->text().toStdString()); });
    nameSection->addRow(qs("このコンピュータの名前"), name_);
    id_ = monoCaption({});
    id_->setObjectName("recorderID");
    idRow_ = nameSection->addRow(qs("ID"), id_);
    nameSection->setFooter(qs(nameFooter));

    destination_ = form_->addSection(qs("送り先（文字起こしをするコンピュータ）"));
    destination_->setObjectName("destinationSection");
    destinationRows_ = rowsIn(*destination_);
    destination_->setFooter(qs(destinationFooter));

    choose_ = form_->addSection(qs("送り先の Quillmere を選ぶ"));
    choose_->setObjectName("chooseSection");
    // refreshStatus() rewrites this header without a null check, so the lookup by object name must
    // succeed.
    chooseHeader_ = choose_->findChild<QLabel*>("sectionHeader");
    found_ = rowsIn(*choose_);
    address_ = new QLineEdit;
    address_->setObjectName("address");
    address_->setPlaceholderText(qs(addressHint));
    address_->setAccessibleName(qs(addressHint));
    InputFieldStyle::apply(*address_);
    connect_ = new QPushButton(qs("つなぐ"));
    connect_->setObjectName("connectButton");
    // textChanged isn't emitted for the field's initial empty text, so the disabled state has to
    // be set by hand.
    connect_->setEnabled(false);
    connect(address_, &QLineEdit::textChanged, this,
            [this](const QString& text) { connect_->setEnabled(canConnect(text)); });
    // Enter reaches connectToAddress() whether or not the button is enabled, so target() can get
    // blank text too.
    connect(address_, &QLineEdit::returnPressed, this, [this] { connectToAddress(); });
    connect(connect_, &QPushButton::clicked, this, [this] { connectToAddress(); });
    {
        // The empty field shows its whole hint (what may be typed there); where the page is too
        // narrow for the hint and the button side by side, the button goes onto the next line.
        address_->setMinimumWidth(address_->fontMetrics().horizontalAdvance(qs(addressHint)) +
                                  2 * 7 + 2 * 2 + 8);
        auto* row = new QWidget;
        auto* line = new FlowRow(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        line->addWidget(address_, 1);
        line->addWidget(connect_, 0, true);
        choose_->addWidget(row);
    }
    // This container is created after the address row on purpose: widgets join the section in call
    // order, which puts the candidate and notices below the field and the found libraries above
    // it.
    lower_ = rowsIn(*choose_);
    choose_->setFooter(qs(chooseFooter));

    tailnet_ = new TailnetSection(context_);
    form_->addWidget(tailnet_);

    // A status change can touch all three containers, while the signals below refill just the one
    // they concern.
    connect(&model, &RecorderModel::statusChanged, this, [this] { refreshStatus(); });
    connect(&model, &RecorderModel::discoveredChanged, this, [this] { rebuildFound(); });
    const auto lower = [this] { rebuildLower(); };
    connect(&model, &RecorderModel::candidateChanged, this, lower);
    connect(&model, &RecorderModel::p2pNodeChanged, this, lower);
    connect(&model, &RecorderModel::p2pStateChanged, this, lower);
    connect(&model, &RecorderModel::noticeChanged, this, lower);
    // shownStatus_ is still empty, so this first call can't return early and fills the page even
    // when the model has no status yet.
    refreshStatus();
}

PairingView::~PairingView() = default;

// The node parser is asked first, so text that both parsers accept counts as a node code. The
// value returned is the parser's result and not the raw input; for unusable text it is empty.
PairingView::Target PairingView::target(const std::string& typed) {
    if (auto node = P2PConfig::node(typed))
        return {Target::Kind::node, std::move(*node)};
    if (auto url = SenderTarget::parseURL(typed))
        return {Target::Kind::address, std::move(*url)};
    return {Target::Kind::unusable, {}};
}

// This tests for content and not for a readable address, which target() judges later. Spaces and
// tabs alone give false, while a single letter gives true.
bool PairingView::canConnect(const QString& typed) {
    // Line breaks count as text here: a pasted node code may hold them.
    for (const QChar c : typed)
        if (!isBlank(c))
            return true;
    return false;
}

void PairingView::connectToAddress() {
    RecorderModel& model = context_.model;
    const std::string typed = address_->text().toStdString();
    const Target wanted = target(typed);
    switch (wanted.kind) {
    case Target::Kind::node: {
        // The field now shows the node as parsed, in place of whatever was pasted around it.
        address_->setText(qs(wanted.value));
        // The dial answers later through a callback. A weak pointer keeps that callback from
        // holding the model alive, and since the page isn't captured, a connection can still be
        // made after the page is gone.
        const std::weak_ptr<RecorderModel> weak = model.weak_from_this();
        model.startP2PDial(wanted.value, [weak](const std::string& url) {
            if (const auto self = weak.lock())
                self->connect(url);
        });
        break;
    }
    case Target::Kind::address:
        model.connect(wanted.value);
        break;
    case Target::Kind::unusable:
        // The notice quotes the input as typed, and it appears below the field through
        // noticeChanged and rebuildLower().
        model.setNotice("アドレスが読めません: " + typed);
        break;
    }
}

// The environment's function may be unset or may return an empty name; both cases fall back to the
// host name.
std::string PairingView::computerName() const {
    const auto& name = context_.model.environment().computerName;
    std::string text = name ? name() : std::string();
    if (text.empty())
        text = QSysInfo::machineHostName().toStdString();
    return text;
}

void PairingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    const auto& status = context_.model.status();
    // Without a status the field gets the computer's name and seenName_ stays empty. The first
    // status to arrive then differs from it, so refreshStatus() replaces the text with the
    // registered name. Setting the field here also discards an edit that was not confirmed before
    // the page was hidden.
    seenName_ = status ? std::optional<std::string>(status->me.name) : std::nullopt;
    name_->setText(qs(status ? status->me.name : computerName()));
    context_.model.startDiscovery();
    // Raising the counter first gives the new loop its own number and makes a loop from an earlier
    // show stop at its next check.
    cycleLoop(++shown_);
}

void PairingView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    ++shown_;
}

// One round is a tick, a wait of cycleInterval after the tick reports back, then the next round,
// so a slow tick delays the next one and doesn't overlap it. For example, a loop started with
// generation 1 finds shown_ at 2 after a hide and returns; showing the page again starts
// generation 3.
void PairingView::cycleLoop(std::uint64_t generation) {
    if (generation != shown_)
        return;  // hidden since, or shown again with a loop of its own
    // Both callbacks can run after the page is destroyed, so they hold a guarded pointer that
    // turns null by then.
    QPointer<PairingView> self(this);
    context_.model.tick([self, generation] {
        // The generation is checked before the wait is planned, so a page hidden during the tick
        // plans nothing more. After the wait cycleLoop() makes the same check itself.
        if (self && generation == self->shown_)
            self->scheduler_(cycleInterval, [self, generation] {
                if (self)
                    self->cycleLoop(generation);
            });
    });
}

void PairingView::refreshStatus() {
    const auto& status = context_.model.status();
    // Only a change of the own card's name replaces what is in the field.
    if (status && status->me.name != seenName_) {
        seenName_ = status->me.name;
        if (isVisible())
            name_->setText(qs(status->me.name));
    }
    Shown now;
    if (status)
        now = {status->me,        status->library,    status->url,
               status->route,     status->sendError,  status->libraryStatus,
               status->reachable, status->keyChanged, status->outgoing.waiting};
    // With nothing shown changed, the existing rows and their buttons stay in place.
    if (shownStatus_ && *shownStatus_ == now)
        return;
    shownStatus_ = now;
    idRow_->setVisible(status.has_value());
    id_->setText(status ? qs(status->me.id) : QString());
    chooseHeader_->setText(status && status->library ? qs("別の Quillmere にする")
                                                     : qs("送り先の Quillmere を選ぶ"));
    // The found list also depends on the status, through the badge of the current destination, and
    // the lower rows through the check code and the P2P line. All three are therefore refilled
    // together.
    rebuildDestination();
    rebuildFound();
    rebuildLower();
}

void PairingView::rebuildDestination() {
    // The rows are cleared before the visibility test, so no row of a former destination remains
    // in the hidden section.
    clearLayout(destinationRows_);
    const auto& status = context_.model.status();
    const bool shown = status && status->library && status->url;
    destination_->setVisible(shown);
    if (!shown)
        return;
    const Card& library = *status->library;
    const std::string& url = *status->url;
    // The code is made from the library's card and this recorder's own, in the same argument order
    // as in candidateRow().
    const std::string code = Card::checkCode(library, status->me);

    auto* row = new QWidget;
    row->setObjectName("currentTarget");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    line->addWidget(symbolImage("desktopcomputer", 28), 0, Qt::AlignTop);
    auto* texts = new QWidget;
    QVBoxLayout* column = columnIn(texts);
    column->addWidget(plainLabel(qs(library.name), TextStyle::headline, true));
    column->addWidget(monoCaption(qs(url)));
    // The route is mentioned only when it differs from the registered address shown just above;
    // otherwise the line would repeat it.
    if (status->route && *status->route != url) {
        QLabel* route = captionText(qs("いまは " + *status->route + " 経由で届いています"));
        route->setObjectName("routeLine");
        column->addWidget(route);
    }
    // An approved destination shows its code in a small caption with the count of recordings not
    // yet taken in. Every other status shows the code large, for comparing it with the library's
    // screen.
    if (status->libraryStatus == Box::PairingStatus::approved) {
        QLabel* approved =
            captionText(qs("許可済み・確認コード " + code + "・Quillmere がまだ取り込んでいない " +
                           std::to_string(status->outgoing.waiting) + "件"));
        approved->setObjectName("pairingState");
        column->addWidget(approved);
    } else {
        QLabel* waiting = codeLabel("許可待ち・確認コード " + code);
        waiting->setObjectName("pairingState");
        waiting->setWordWrap(true);
        column->addWidget(waiting);
        column->addWidget(captionText(qs(waitingHint)));
    }
    // An error text alone isn't enough for the warning: while the library is reachable and its key
    // is unchanged, the error stays unshown.
    if ((!status->reachable || status->keyChanged) && status->sendError) {
        QWidget* warning =
            captionSymbolLabel("exclamationmark.triangle", qs(*status->sendError), warningColor());
        warning->setObjectName("sendWarning");
        column->addWidget(warning);
    }
    line->addWidget(texts, 1);
    auto* forget = new QPushButton(qs("外す"));
    forget->setObjectName("forgetButton");
    forget->setToolTip(
        qs("この Quillmere に送るのをやめます（送り待ちの録音はこのコンピュータに残ります）"));
    connect(forget, &QPushButton::clicked, this, [this] { context_.model.forgetTarget(); });
    line->addWidget(forget, 0, Qt::AlignTop);
    destinationRows_->addWidget(row);
}

void PairingView::rebuildFound() {
    clearLayout(found_);
    const RecorderModel& model = context_.model;
    const auto& discovered = model.discovered();
    if (discovered.empty()) {
        QLabel* none = secondaryLabel(qs(noneFound), TextStyle::callout);
        none->setObjectName("noneFound");
        none->setWordWrap(true);
        found_->addWidget(none);
        return;
    }
    const auto& status = model.status();
    const std::optional<std::string> pairedID =
        status && status->library ? std::optional<std::string>(status->library->id) : std::nullopt;
    for (const auto& found : discovered) {
        auto* texts = new QWidget;
        QVBoxLayout* column = columnIn(texts);
        column->addWidget(plainLabel(qs(found.name), TextStyle::headline, true));
        column->addWidget(monoCaption(qs(found.url)));
        QWidget* end = nullptr;
        // Libraries are matched by id and not by address or name, so the current destination keeps
        // its badge even when it is found at another address.
        if (pairedID && *pairedID == found.libraryID) {
            QLabel* badge = plainLabel(qs("送り先"), TextStyle::caption);
            badge->setObjectName("destinationBadge");
            badge->setStyleSheet(
                "QLabel { background: #D6E8FF; color: #0A4FA3; border-radius: 8px; "
                "padding: 2px 8px; }");
            end = badge;
        } else {
            auto* choose = new QPushButton(qs("選ぶ"));
            choose->setObjectName("chooseButton");
            // The address is copied into the handler because found refers to an entry of the
            // model's list, which may have changed by the time of the click.
            connect(choose, &QPushButton::clicked, this,
                    [this, url = found.url] { context_.model.connect(url); });
            end = choose;
        }
        QWidget* row = hRow({symbolImage("desktopcomputer", 22), texts, nullptr, end}, 10);
        row->setObjectName("foundLibrary");
        row->setProperty("identity", qs(found.id()));
        found_->addWidget(row);
    }
}

// The model must have a candidate, as it is dereferenced unchecked; rebuildLower() tests this
// before the call. The row has two stages chosen by candidate.offered: first a button that offers
// the request, then one that confirms the code.
QWidget* PairingView::candidateRow() {
    RecorderModel& model = context_.model;
    const RecorderModel::Candidate& candidate = *model.candidate();
    const auto& status = model.status();
    // The code of the library that answered, with this recorder's own card.
    const std::string code = status ? Card::checkCode(candidate.card, status->me) : std::string();

    auto* row = new QWidget;
    row->setObjectName("candidate");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QWidget;
    QVBoxLayout* column = columnIn(texts);
    QLabel* title = plainLabel(qs("「" + candidate.card.name + "」が見つかりました"),
                               TextStyle::headline, true);
    title->setWordWrap(true);
    column->addWidget(title);
    if (status)
        column->addWidget(codeLabel("確認コード " + code));
    QLabel* hint = captionText(qs(candidate.offered ? confirmHint : offerHint));
    hint->setObjectName("candidateHint");
    column->addWidget(hint);
    line->addWidget(texts, 1);

    QPushButton* button = nullptr;
    if (!candidate.offered) {
        button = roomyButton(qs("登録を申し込む"));
        button->setObjectName("requestButton");
        connect(button, &QPushButton::clicked, this, [this] { context_.model.offerCandidate(); });
    } else {
        button = roomyButton(qs("同じ数字です"));
        button->setObjectName("confirmButton");
        // The code confirmed is the one this row showed: a candidate replaced meanwhile has
        // another one and is not confirmed by it.
        connect(button, &QPushButton::clicked, this, [this, code, candidate] {
            RecorderModel& m = context_.model;
            // The request is made only after confirmCandidate() has accepted the code. It uses the
            // card and address copied when the row was built, so both belong to the code the user
            // compared.
            if (m.confirmCandidate(code))
                m.request(candidate.card, candidate.url);
        });
    }
    button->setDefault(true);
    line->addWidget(button, 0, Qt::AlignTop);
    return row;
}

void PairingView::rebuildLower() {
    clearLayout(lower_);
    const RecorderModel& model = context_.model;
    const auto& status = model.status();
    // A candidate takes precedence over the P2P line, which is shown only while a node is set and
    // no library is registered. The notice below is independent of both and can stand under either
    // or alone.
    if (model.candidate()) {
        lower_->addWidget(candidateRow());
    } else if (model.p2pNode() && (!status || !status->library)) {
        QWidget* p2p = symbolLabel("point.3.connected.trianglepath.dotted",
                                   qs("P2P: " + model.p2pState()), secondaryColor(), true);
        p2p->setObjectName("p2pLabel");
        lower_->addWidget(p2p);
    }
    if (const auto& notice = model.notice()) {
        QWidget* label = symbolLabel("info.circle", qs(*notice), warningColor(), true);
        label->setObjectName("notice");
        lower_->addWidget(label);
    }
    // With no rows the whole container is hidden, so it takes no space in the section.
    lower_->parentWidget()->setVisible(lower_->count() > 0);
}

}  // namespace quillmere
