/*
 * Shows one conversation's summary and minutes with the controls for making them. `load` reads the
 * store into members, and `rebuild` draws the whole form from these, asking the browser afresh for
 * progress, editing rights and the service's state. A pick, a progress signal and a recheck all
 * end in `rebuild`, which does not read the store, so newly stored minutes appear only after
 * another `load`. The widget pointers belong to the latest form and change with every rebuild.
 * Links pressed in a text block come back through `openLink`.
 */
#include "QuillmereUI/Views/SummaryPanel.hpp"

#include <QButtonGroup>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <cmath>

#include "QuillmereCore/Records/EngineNames.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/Text/MinutesMarkup.hpp"
#include "QuillmereUI/Browser/ConversationBrowser.hpp"
#include "QuillmereUI/Widgets/FlowRow.hpp"
#include "QuillmereUI/Widgets/MinutesText.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

const QString SummaryPanel::shownKey = QStringLiteral("summaryPanelShown");

// An empty `openLink` is replaced by one that hands the address to the desktop, so the member can
// be called without a check. The browser is kept by reference and has to outlive the panel.
SummaryPanel::SummaryPanel(ConversationBrowser& browser, std::int64_t conversationID,
                           OpenLink openLink, QWidget* parent)
    : QWidget(parent), browser_(browser), conversationID_(conversationID),
      openLink_(openLink ? std::move(openLink)
                         : OpenLink([](const QUrl& url) { QDesktopServices::openUrl(url); })) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* inner = new QWidget;
    content_ = new QVBoxLayout(inner);
    content_->setContentsMargins(14, 14, 14, 14);
    content_->setSpacing(18);
    scroll->setWidget(inner);
    outer->addWidget(scroll);
    // The three signals share one member pointer type, which is what lets a single loop connect
    // them.
    for (auto signal :
         {&ConversationBrowser::minutesInProgressChanged,
          &ConversationBrowser::minutesProgressChanged, &ConversationBrowser::detailEngineChanged})
        connect(&browser_, signal, this, &SummaryPanel::rebuild);
    load();
}

// Each read has its own catch, so a failure empties only its own part: if the segments cannot be
// read, `hasText_` turns false and the make button is disabled, while engines and minutes still
// show. The catches reset the members because a throwing call would otherwise leave the values of
// the previous load in place.
void SummaryPanel::load() {
    const auto& store = browser_.store();
    conversation_.reset();
    if (store) {
        try {
            conversation_ = store->conversation(conversationID_);
        } catch (const std::exception&) {
            conversation_.reset();
        }
    }
    if (conversation_) {
        try {
            hasText_ = !store->segments(conversationID_, std::nullopt).empty();
        } catch (const std::exception&) {
            hasText_ = false;
        }
        try {
            engines_ = store->engineOrder(store->engines(conversationID_));
        } catch (const std::exception&) {
            engines_.clear();
        }
        try {
            byEngine_ = store->minutesByEngine(conversationID_);
        } catch (const std::exception&) {
            byEngine_.clear();
        }
    }
    rebuild();
}

// The engine is not checked here. A pick outlasts later loads, and `shownEngine` passes over it
// while the engine is not in the list.
void SummaryPanel::pick(const std::string& engine) {
    picked_ = engine;
    rebuild();
}

// A valid pick wins even without minutes, so that the user can see that none exist for it. The
// automatic choices prefer an engine that has some: with engines A and B, minutes for B only, no
// pick and A as the browser's detail engine, A is passed over and the loop returns B. The result
// is empty only when there are no engines and the detail engine has no minutes.
std::optional<std::string> SummaryPanel::shownEngine() const {
    const auto has = [&](const std::string& engine) {
        return std::find(engines_.begin(), engines_.end(), engine) != engines_.end();
    };
    if (picked_ && has(*picked_))
        return picked_;
    if (const auto& detail = browser_.detailEngine(); detail && byEngine_.count(*detail))
        return detail;
    for (const auto& engine : engines_)
        if (byEngine_.count(engine))
            return engine;
    if (!engines_.empty())
        return engines_.front();
    return std::nullopt;
}

QWidget* SummaryPanel::textBlock(const std::string& text) {
    // The view keeps this callback, so it holds a guarded pointer, which turns null if the panel
    // is destroyed first.
    QPointer<SummaryPanel> self(this);
    auto* view = new MinutesTextView;
    view->setObjectName("minutesText");
    view->setMinutes(MinutesText{text, conversationID_});
    view->openLink = [self](const QUrl& url) {
        if (self)
            self->openLink(url);
    };
    return view;
}

SummaryPanel::LinkOutcome SummaryPanel::openLink(const QUrl& url) {
    const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
    // This test comes before the one on the scheme, so a time link of this conversation is handled
    // inside the panel, while one naming another conversation falls through and is opened outside.
    if (const auto jump = MinutesMarkup::jump(text);
        jump && jump->conversationID == conversationID_) {
        // The jump is requested whether or not there is audio to play; playback is only an
        // addition to it.
        browser_.setJumpRequest(JumpRequest(conversationID_, jump->time));
        const auto service = browser_.service();
        if (service && service->audioStatus(conversationID_).playable())
            browser_.playAt(conversationID_, jump->time);
        return LinkOutcome::jumped;
    }
    // Our own scheme goes to this application's URL handling; web pages to the desktop's
    // browser. Anything else (files, scripts, other programs' schemes) is not opened.
    const QString scheme = url.scheme().toLower();
    if (scheme == "quillmere" || scheme == "http" || scheme == "https") {
        openLink_(url);
        return LinkOutcome::desktop;
    }
    return LinkOutcome::ignored;
}

// The block is either a text view or an explaining label, hence the two casts. It is null while
// the first minutes are being made, and the text is then empty.
QString SummaryPanel::minutesText() const {
    if (!minutesBlock_)
        return {};
    if (auto* browser = qobject_cast<QTextBrowser*>(minutesBlock_))
        return browser->toPlainText();
    if (auto* label = qobject_cast<QLabel*>(minutesBlock_))
        return label->text();
    return {};
}

QString SummaryPanel::summaryText() const {
    if (!summaryBlock_)
        return {};
    if (auto* browser = qobject_cast<QTextBrowser*>(summaryBlock_))
        return browser->toPlainText();
    if (auto* label = qobject_cast<QLabel*>(summaryBlock_))
        return label->text();
    return {};
}

void SummaryPanel::rebuild() {
    // Clearing the layout discards the old form, so every part pointer is reset before the early
    // return below; otherwise the accessors would hand out widgets of that form.
    clearLayout(content_);
    make_ = nullptr;
    picker_ = nullptr;
    summaryBlock_ = nullptr;
    minutesBlock_ = nullptr;
    reason_ = nullptr;
    note_ = nullptr;
    // The placeholder also stands when there is no store or the conversation could not be read.
    if (!conversation_) {
        auto* spinner = new QLabel("…");
        spinner->setObjectName("loading");
        content_->addWidget(spinner, 0, Qt::AlignHCenter);
        content_->addStretch();
        return;
    }
    const Conversation& c = *conversation_;
    const auto service = browser_.service();
    const bool canEdit = browser_.canEdit();
    const std::optional<std::string> unavailable =
        service ? service->minutesUnavailableReason() : std::nullopt;

    auto* summary = new QVBoxLayout;
    summary->setSpacing(8);
    summary->addWidget(plainLabel("要約", TextStyle::headline));
    if (c.summary && !c.summary->empty()) {
        summaryBlock_ = textBlock(*c.summary);
    } else {
        // From these stages on, a missing summary is described as absent; before them it is
        // described as still to come. An empty string counts as missing.
        const bool past =
            c.stage == Stage::extra || c.stage == Stage::store || c.stage == Stage::done;
        QLabel* text =
            secondaryLabel(past ? "ありません（手元の言語モデルが使えないか、会話が短すぎます）"
                                : "まだありません（処理が終わると入ります）");
        text->setWordWrap(true);
        summaryBlock_ = text;
    }
    summary->addWidget(summaryBlock_);
    content_->addLayout(summary);

    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    content_->addWidget(line);

    const bool making = browser_.minutesInProgress().count(conversationID_) > 0;
    // Minutes kept on the conversation itself count only when no engine has its own. They then
    // supply the text below and make the button offer a remake.
    const bool combined = byEngine_.empty() && c.minutes && !c.minutes->empty();
    auto* minutes = new QVBoxLayout;
    minutes->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->addWidget(plainLabel("議事録", TextStyle::headline));
    header->addStretch();
    if (canEdit) {
        make_ = new QPushButton;
        make_->setObjectName("makeMinutes");
        if (making) {
            const auto& progress = browser_.minutesProgress();
            const auto found = progress.find(conversationID_);
            QString text = "作っています…";
            // A NaN would pass through `clamp`, and converting it to `int` is undefined, hence the
            // check for a finite value. Truncating keeps 100% for the very end: 0.996 gives 99.
            if (found != progress.end() && std::isfinite(found->second))
                text += " " +
                        QString::number(static_cast<int>(
                            std::trunc(std::clamp(found->second, 0.0, 1.0) * 100))) +
                        "%";
            make_->setText(text);
        } else {
            make_->setText(!byEngine_.empty() || combined ? "作り直す" : "議事録を作る");
        }
        make_->setEnabled(!making && hasText_ && !unavailable);
        // The reason for being unavailable takes precedence over the list of engines; with fewer
        // than two engines and no such reason the tooltip stays empty.
        QString help;
        if (unavailable) {
            help = qs(*unavailable);
        } else if (engines_.size() >= 2) {
            QStringList names;
            for (const auto& engine : engines_)
                names << qs(EngineNames::short_(engine));
            help = names.join("・") +
                   " のそれぞれの文字起こしから作ります（エンジンの数だけ時間がかかります）";
        }
        make_->setToolTip(help);
        const std::int64_t id = conversationID_;
        ConversationBrowser* browser = &browser_;
        connect(make_, &QPushButton::clicked, this, [browser, id] { browser->makeMinutes(id); });
        header->addWidget(make_);
    }
    minutes->addLayout(header);

    const std::optional<std::string> shown = shownEngine();
    if (engines_.size() >= 2) {
        auto* picker = new QWidget;
        picker->setObjectName("enginePicker");
        picker->setToolTip("どのエンジンの文字起こしから作った議事録を見るか");
        picker->setAccessibleName("文字起こし");
        // A narrow panel puts the engines on further lines rather than scrolling sideways.
        auto* row = new FlowRow(picker, Qt::AlignTop);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        row->setLineSpacing(4);
        // The group is exclusive by default, so one engine stays checked and pressing it again
        // does not uncheck it.
        auto* group = new QButtonGroup(picker);
        for (const auto& engine : engines_) {
            QString title = qs(EngineNames::short_(engine));
            if (!byEngine_.count(engine))
                title += "（未作成）";
            auto* segment = new QPushButton(title);
            segment->setCheckable(true);
            segment->setChecked(shown == engine);
            segment->setProperty("engine", qs(engine));
            group->addButton(segment);
            connect(segment, &QPushButton::clicked, this, [this, engine] { pick(engine); });
            row->addWidget(segment);
        }
        picker_ = picker;
        minutes->addWidget(picker);
    }

    // The shown engine's own minutes come first, then the combined ones, then an explanation.
    // Existing minutes stay readable while new ones are being made; only the explanation is left
    // out then. With two engines and minutes for A alone, picking B gives the text that names B.
    if (shown && byEngine_.count(*shown)) {
        minutesBlock_ = textBlock(byEngine_.at(*shown));
    } else if (combined) {
        minutesBlock_ = textBlock(*c.minutes);
    } else if (!making) {
        QString text;
        if (engines_.size() >= 2 && !byEngine_.empty())
            text =
                qs(EngineNames::short_(shown.value_or(""))) +
                " の文字起こしからは、まだ作っていません。「作り直す」で全部のエンジンから作ります";
        else
            text = "会話の話題ごとの中身・決まったこと・宿題・次回をまとめます。長い会話は数分かか"
                   "ります";
        QLabel* label = secondaryLabel(text);
        label->setWordWrap(true);
        minutesBlock_ = label;
    }
    if (minutesBlock_)
        minutes->addWidget(minutesBlock_);
    // Without editing rights there is no make button, so there is nothing whose disabled state
    // needs explaining.
    if (unavailable && canEdit) {
        reason_ = plainLabel(qs(*unavailable), TextStyle::caption);
        reason_->setObjectName("reason");
        reason_->setWordWrap(true);
        setTextColor(*reason_, QColor(0xe0, 0x7b, 0x00));
        minutes->addWidget(reason_);
        // The model's settings file is read at every check: set up while the panel is open,
        // the server is found by asking again here rather than by reopening the conversation.
        auto* again = new QPushButton("もう一度調べる");
        again->setObjectName("recheck");
        // Queued, because `rebuild` clears the layout that holds this button, and by then the
        // button has finished delivering its click.
        connect(again, &QPushButton::clicked, this, &SummaryPanel::rebuild, Qt::QueuedConnection);
        minutes->addWidget(again, 0, Qt::AlignLeft);
    }
    // The note label is made even without a service and is then blank, so `noteLabel` is null only
    // while the placeholder is shown.
    note_ = secondaryLabel(service ? qs(service->minutesNote()) : QString(), TextStyle::caption);
    note_->setObjectName("note");
    note_->setWordWrap(true);
    minutes->addWidget(note_);
    content_->addLayout(minutes);
    content_->addStretch();
}

}  // namespace quillmere
