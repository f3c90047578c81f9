/*
 * Shows one recorded conversation as a column: a header with title, facts and warnings, the
 * transcript, and a player bar. The constructor only puts up a placeholder and connects the
 * signals; each show event runs load(), which reads the store into members and then rebuilds the
 * widgets from them. Player signals go through updateCurrent(), which passes the current segment
 * to the shared TranscriptModel and scrolls to it when playback is followed. Edits go to the
 * browser first and reach the local copy only when accepted, after which the header is rebuilt.
 * Two helpers keep wrapping rows at the height their width needs.
 */
#include "QuillmereUI/Views/ConversationDetailView.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "QuillmereCore/Records/EngineNames.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereUI/Browser/ConversationBrowser.hpp"
#include "QuillmereUI/Desktop/UserDefaults.hpp"
#include "QuillmereUI/Player/AudioPlayer.hpp"
#include "QuillmereUI/Views/PlayerViews.hpp"
#include "QuillmereUI/Views/TranscriptModel.hpp"
#include "QuillmereUI/Views/TranscriptView.hpp"
#include "QuillmereUI/Widgets/ElidedLabel.hpp"
#include "QuillmereUI/Widgets/FieldStyle.hpp"
#include "QuillmereUI/Widgets/FlowRow.hpp"
#include "QuillmereUI/Widgets/Symbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

// The header's panel button only flips this setting. The constructor's handler for changed
// settings then rebuilds the header, so the button's wording follows a change made elsewhere as
// well.
const QString panelKey = QStringLiteral("summaryPanelShown");
// The transcript's margin left and right of its lines.
constexpr int transcriptMarginX = 12;

// The line is made without a parent; the layout it is added to gives it one, and with that an
// owner.
QFrame* separator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet("color: rgba(127, 127, 127, 0.35);");
    return line;
}

/// The detail's header. A layout gives a wrapped text no more than one line when the column is
/// short; this header asks for the height its rows take at its width, so the title keeps every
/// line and the transcript below gives up the room instead.
class DetailHeader : public QWidget {
protected:
    // The needed height can change in two ways: the rows change (LayoutRequest) or the width does
    // (Resize). Both are measured after the base class has handled the event, and its answer is
    // passed on unchanged.
    bool event(QEvent* event) override {
        const bool handled = QWidget::event(event);
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)
            fitHeight();
        return handled;
    }

private:
    void fitHeight() {
        // There is nothing to measure before the first layout gives a width, or while
        // rebuildHeader() has the old layout removed and no new one set.
        if (!layout() || width() <= 0)
            return;
        // Rows that do not wrap (the title being edited) answer none: the layout's own least.
        const int height = std::max(0, layout()->totalHeightForWidth(width()));
        // Raising the minimum asks the parent for another layout pass, so it is written only when
        // it differs; the passes then come to rest once the height fits.
        if (minimumHeight() != height)
            setMinimumHeight(height);
    }
};

/// Keeps a widget's least height at what its layout takes at its width now: a bar whose items
/// go on onto further lines in a narrow column is otherwise counted one line high, and the
/// column's layout lays the parts above it over each other to make up the difference.
class HeightAtWidth : public QObject {
public:
    // The helper is a child of the widget it watches, so it is deleted with it, and the caller
    // need not keep the pointer.
    explicit HeightAtWidth(QWidget* widget) : QObject(widget), widget_(widget) {
        widget->installEventFilter(this);
    }

protected:
    // Returning the base's answer lets the event go on to the widget: this filter only measures
    // and swallows nothing.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_ &&
            (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize))
            fit();
        return QObject::eventFilter(watched, event);
    }

private:
    void fit() {
        if (!widget_->layout() || widget_->width() <= 0)
            return;
        // A layout without a height for its width answers with a negative number; the clamp turns
        // that into 0, which sets no minimum of its own.
        const int height = std::max(0, widget_->layout()->totalHeightForWidth(widget_->width()));
        if (widget_->minimumHeight() != height)
            widget_->setMinimumHeight(height);
    }

    QWidget* widget_;
};

}  // namespace

// The browser and the defaults are kept by reference and must outlive the view. The model belongs
// to the view and gets its search terms before any transcript is built on it.
ConversationDetailView::ConversationDetailView(ConversationBrowser& browser,
                                               std::int64_t conversationID, UserDefaults& defaults,
                                               QWidget* parent)
    : QWidget(parent), browser_(browser), conversationID_(conversationID), defaults_(defaults),
      model_(std::make_unique<TranscriptModel>()) {
    model_->setTerms(Store::terms(browser_.query()));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    // No conversation has been read yet, so this shows only the loading label. The real content
    // comes with the first show event.
    rebuild();
    AudioPlayer& player = browser_.player();
    // All three player signals lead to the same slot, because the current segment depends on time,
    // play state and loaded conversation together; updateCurrent() reads them afresh each time.
    for (auto signal : {&AudioPlayer::currentTimeChanged, &AudioPlayer::isPlayingChanged,
                        &AudioPlayer::conversationIDChanged})
        connect(&player, signal, this, &ConversationDetailView::updateCurrent);
    connect(&browser_, &ConversationBrowser::jumpRequestChanged, this,
            &ConversationDetailView::onJumpRequest);
    connect(&browser_, &ConversationBrowser::queryChanged, this,
            &ConversationDetailView::queryChanged);
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        if (key == panelKey)
            rebuildHeader();
    });
}

// Defined here, where TranscriptModel is a complete type, as deleting the model requires.
ConversationDetailView::~ConversationDetailView() = default;

// The list is empty while the conversation is loading and when it has no segments, since there is
// no transcript view then.
std::vector<SegmentRow*> ConversationDetailView::rows() const {
    return scroll_ ? scroll_->rows() : std::vector<SegmentRow*>{};
}

void ConversationDetailView::queryChanged() {
    // The marks follow the search text once typing pauses, like the search itself; the rows in
    // view are marked again in place.
    const auto generation = ++queryGeneration_;
    QPointer<ConversationDetailView> self(this);
    // Every change starts its own wait, and only the newest takes effect: after three quick
    // changes the first two callbacks find a higher generation and do nothing, and the third reads
    // the query as it stands then. The QPointer covers a view deleted during the wait.
    browser_.after(ConversationBrowser::searchDelay, [self, generation] {
        if (self && generation == self->queryGeneration_)
            self->model_->setTerms(Store::terms(self->browser_.query()));
    });
}

bool ConversationDetailView::canEdit() const { return browser_.canEdit(); }

// Every show event loads again, so a view that was hidden picks up what changed in the store
// meanwhile.
void ConversationDetailView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    load();
    // Coming on screen, the transcript shows where the player stands in this conversation.
    QPointer<ConversationDetailView> self(this);
    // The zero timer runs once control is back in the event loop, so the rows built by load() can
    // be laid out before one of them is centred. It asks lastStartingBy() directly, so a player
    // standing at 0 counts here, unlike in currentSegmentID().
    QTimer::singleShot(0, this, [self] {
        if (!self || !self->scroll_ ||
            self->browser_.player().conversationID() != self->conversationID_)
            return;
        if (const auto id = self->lastStartingBy(self->browser_.player().currentTime()))
            self->centre(*id, false);
    });
}

// Reads everything the column shows, then rebuilds it once. Each read has its own catch, so a
// failed one empties only its own part: without speakers the transcript still appears, while
// without the conversation only the loading label does. With no store, the column stays as it was.
void ConversationDetailView::load() {
    const auto& store = browser_.store();
    if (!store)
        return;
    try {
        conversation_ = store->conversation(conversationID_);
    } catch (const std::exception&) {
        conversation_.reset();
    }
    try {
        engines_ = store->engineOrder(store->engines(conversationID_));
    } catch (const std::exception&) {
        engines_.clear();
    }
    // The engine chosen earlier is kept while it still has results here. Otherwise the first in
    // the store's order is taken, or none when there are no engines. This must be settled before
    // loadSegments(), which reads by engine_.
    if (!engine_ || std::find(engines_.begin(), engines_.end(), *engine_) == engines_.end())
        engine_ = engines_.empty() ? std::nullopt : std::optional(engines_.front());
    browser_.setDetailEngine(engine_);
    loadSegments();
    audio_ = browser_.service() ? browser_.service()->audioStatus(conversationID_)
                                : AudioStatus::unavailable("音声がありません");
    try {
        speakers_ = store->conversationSpeakers(conversationID_);
    } catch (const std::exception&) {
        speakers_.clear();
    }
    if (audio_.kind == AudioStatus::Kind::local)
        browser_.player().load(audio_.path, conversationID_, audio_.offset);
    rebuild();
    // A seek requested before this view was ready is carried out last, when the transcript exists
    // to follow it. It is cleared before playing so that it runs once; a seek meant for another
    // conversation is left for that one.
    if (const auto seek = browser_.pendingSeek(); seek && seek->conversationID == conversationID_) {
        browser_.setPendingSeek(std::nullopt);
        browser_.playAt(conversationID_, seek->time);
    }
}

// A failed read counts as no segments, so old lines never stay under a newly chosen engine;
// rebuildTranscript() then shows its empty state.
void ConversationDetailView::loadSegments() {
    segments_.clear();
    if (const auto& store = browser_.store()) {
        try {
            segments_ = store->segments(conversationID_, engine_);
        } catch (const std::exception&) {
            segments_.clear();
        }
    }
}

// The segments are read before the transcript is rebuilt from them. The header is rebuilt so that
// its picker shows the new engine; the player bar stays, as the audio does not depend on the
// engine.
void ConversationDetailView::setEngine(std::optional<std::string> engine) {
    if (engine == engine_)
        return;
    engine_ = std::move(engine);
    loadSegments();
    browser_.setDetailEngine(engine_);
    rebuildTranscript();
    rebuildHeader();
}

// followPlayback_ holds the choice and the checkbox only mirrors it, so the choice survives a
// transcript rebuild. Checking the box here fires its toggled handler, which writes the same value
// back.
void ConversationDetailView::setFollowPlayback(bool follow) {
    followPlayback_ = follow;
    if (follow_ && follow_->isChecked() != follow)
        follow_->setChecked(follow);
}

void ConversationDetailView::rebuild() {
    // A column taken out waits to be deleted: it follows the model no more.
    if (scroll_)
        disconnect(model_.get(), nullptr, scroll_, nullptr);
    clearLayout(layout_);
    // These pointers refer to widgets that clearLayout() has just taken out, and other methods
    // test them for null before use, so they are reset before anything new is built.
    header_ = nullptr;
    titleField_ = nullptr;
    scroll_ = nullptr;
    follow_ = nullptr;
    playerBar_ = nullptr;
    // This is the state before the first load, and also after a load whose read of the
    // conversation failed.
    if (!conversation_) {
        auto* spinner = new QLabel("…");
        spinner->setObjectName("loading");
        layout_->addWidget(spinner, 1, Qt::AlignCenter);
        return;
    }
    header_ = new DetailHeader;
    layout_->addWidget(header_);
    layout_->addWidget(separator());
    transcriptBox_ = new QWidget;
    auto* box = new QVBoxLayout(transcriptBox_);
    box->setContentsMargins(0, 0, 0, 0);
    layout_->addWidget(transcriptBox_, 1);
    layout_->addWidget(separator());
    playerBar_ = new PlayerBar(browser_, conversationID_, audio_, conversation_->duration());
    new HeightAtWidth(playerBar_);
    layout_->addWidget(playerBar_);
    rebuildHeader();
    rebuildTranscript();
}

// Builds the whole header anew from the members instead of updating single widgets, so any change
// of title, engine or panel setting ends here. It does nothing while only the loading label is
// shown.
void ConversationDetailView::rebuildHeader() {
    if (!header_ || !conversation_)
        return;
    // A widget accepts no second layout while it has one, so the emptied old layout must be
    // deleted before the new column is set.
    if (QLayout* old = header_->layout()) {
        clearLayout(old);
        delete old;
    }
    titleField_ = nullptr;
    const Conversation& c = *conversation_;
    auto* column = new QVBoxLayout(header_);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);

    // The title with its pencil, then the two buttons at the right end; where the column is too
    // narrow for both, the buttons go onto the line below instead of narrowing the title to a
    // character a line.
    auto* titleRow = new FlowRow(nullptr, Qt::AlignTop);
    titleRow->setSpacing(8);
    titleRow->setLineSpacing(6);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    titleRow->addLayout(titleLine, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    titleRow->addLayout(buttons, 0, true);
    if (!editingTitle_) {
        QLabel* title = plainLabel(qs(c.displayTitle()), TextStyle::title2, true);
        title->setObjectName("title");
        title->setTextInteractionFlags(Qt::TextSelectableByMouse);
        title->setWordWrap(true);
        keepWrapReadable(*title);
        titleLine->addWidget(title, 1);
        if (canEdit()) {
            QAbstractButton* pencil = symbolButton("pencil");
            pencil->setObjectName("editTitle");
            pencil->setToolTip("題名を変える");
            connect(pencil, &QAbstractButton::clicked, this,
                    &ConversationDetailView::beginEditingTitle);
            titleLine->addWidget(pencil, 0, Qt::AlignTop);
        }
    } else {
        titleField_ = new QLineEdit;
        titleField_->setObjectName("titleField");
        titleField_->setPlaceholderText("題名");
        titleField_->setAccessibleName("題名");
        // The field starts with the stored title, not the display title shown otherwise: a
        // conversation without a title of its own gives an empty field, and saving it unchanged
        // does not turn the display title into a stored one.
        titleField_->setText(c.title ? qs(*c.title) : QString());
        titleField_->setFont(fontFor(TextStyle::title2));
        InputFieldStyle::apply(*titleField_);
        connect(titleField_, &QLineEdit::returnPressed, this, &ConversationDetailView::saveTitle);
        titleField_->setMinimumWidth(
            titleField_->fontMetrics().horizontalAdvance(QString(8, QChar(0x3042))));
        titleLine->addWidget(titleField_, 1);
        auto* save = new QPushButton("保存");
        save->setObjectName("saveTitle");
        connect(save, &QPushButton::clicked, this, &ConversationDetailView::saveTitle);
        titleLine->addWidget(save);
    }
    const bool panelShown = defaults_.boolValue(panelKey);
    QAbstractButton* panel =
        symbolButton("list.bullet.rectangle", panelShown ? "要約・議事録を閉じる" : "要約・議事録");
    panel->setObjectName("panelButton");
    panel->setToolTip(panelShown ? "右の要約と議事録のパネルを閉じる"
                                 : "要約と議事録を右に出す（議事録はそこで作れます）");
    connect(panel, &QAbstractButton::clicked, this,
            [this] { defaults_.setBool(panelKey, !defaults_.boolValue(panelKey)); });
    buttons->addWidget(panel, 0, Qt::AlignTop);
    QAbstractButton* copy = symbolButton("doc.on.clipboard", "AI 用にコピー");
    copy->setObjectName("copyButton");
    copy->setToolTip("日時と発言者つきの Markdown をクリップボードに入れます");
    connect(copy, &QAbstractButton::clicked, this,
            [this] { browser_.copyForAI(conversationID_, engine_); });
    buttons->addWidget(copy, 0, Qt::AlignTop);
    column->addLayout(titleRow);

    // The facts go on onto a second line in a narrow column, each kept whole.
    auto* facts = new FlowRow;
    facts->setSpacing(12);
    facts->setLineSpacing(6);
    facts->addWidget(secondaryLabel(qs(Formatters::dateTime(c.startedAt)), TextStyle::callout));
    facts->addWidget(secondaryLabel(qs(Formatters::duration(c.duration())), TextStyle::callout));
    // A long source name is cut in the middle rather than widening the detail column.
    auto* source = new ElidedLabel(qs(c.source));
    source->setObjectName("source");
    source->setFont(fontFor(TextStyle::callout));
    setTextColor(*source, secondaryColor());
    // The least width is eight characters, or the whole name if that is shorter. With characters
    // 14 pixels wide, a name of three gets 42 at least and 44 at most; a name of twenty gets 112
    // at least and 282 at most.
    source->setMinimumWidth(
        std::min(source->fontMetrics().horizontalAdvance(qs(c.source)),
                 source->fontMetrics().horizontalAdvance(QString(8, QChar(0x3042)))));
    // It takes the room of the line up to its whole name, no more: what follows stays beside it.
    source->setMaximumWidth(std::max(source->minimumWidth(),
                                     source->fontMetrics().horizontalAdvance(qs(c.source)) + 2));
    facts->addWidget(source, 1);
    if (canEdit()) {
        auto* kind = new QComboBox;
        kind->setObjectName("kindPicker");
        kind->setAccessibleName("種類");
        for (const ConversationKind k : allCases<ConversationKind>())
            kind->addItem(qs(label(k)), static_cast<int>(k));
        kind->setCurrentIndex(kind->findData(static_cast<int>(c.kind)));
        // The activated signal comes only from the user's choice, so setting the index in code, at
        // the start or after a refusal, does not call setKind() again.
        connect(kind, &QComboBox::activated, this, [this, kind](int index) {
            const auto chosen = static_cast<ConversationKind>(kind->itemData(index).toInt());
            // A kind the application refused is not shown as saved.
            if (browser_.setKind(conversationID_, chosen))
                conversation_->kind = chosen;
            else
                kind->setCurrentIndex(kind->findData(static_cast<int>(conversation_->kind)));
        });
        facts->addWidget(kind);
    } else {
        QLabel* kind = secondaryLabel(qs(label(c.kind)), TextStyle::callout);
        kind->setObjectName("kindLabel");
        facts->addWidget(kind);
    }
    // With a single engine there is nothing to compare, so no picker is shown.
    if (engines_.size() >= 2) {
        auto* picker = new QComboBox;
        picker->setObjectName("enginePicker");
        picker->setAccessibleName("エンジン");
        picker->setToolTip("エンジンを切り替えて結果を比べる");
        // The list shows the short name and carries the full one as item data, which is what
        // setEngine() and the lookup of the current entry use.
        for (const auto& engine : engines_)
            picker->addItem(qs(EngineNames::short_(engine)), qs(engine));
        if (engine_)
            picker->setCurrentIndex(picker->findData(qs(*engine_)));
        connect(picker, &QComboBox::activated, this, [this, picker](int index) {
            setEngine(picker->itemData(index).toString().toStdString());
        });
        facts->addWidget(picker);
    }
    column->addLayout(facts);

    if (!speakers_.empty()) {
        // A speaker bar supplied through the browser replaces the plain names entirely: if it
        // returns null, no speakers are shown, and the chips are not used instead.
        if (const auto& bar = browser_.speakerBar()) {
            if (QWidget* made = bar(conversationID_, speakers_, audio_.playable(), header_))
                column->addWidget(made);
        } else {
            auto* names = new FlowRow;
            names->setSpacing(8);
            names->setLineSpacing(4);
            names->addWidget(secondaryLabel("話者", TextStyle::callout));
            for (const auto& speaker : speakers_) {
                QLabel* chip = plainLabel(qs(speaker.displayName()), TextStyle::callout);
                chip->setObjectName("speakerChip");
                chip->setContentsMargins(6, 2, 6, 2);
                // The selector matches the object name set above; the two must change together or
                // the chip loses its background.
                chip->setStyleSheet("QLabel#speakerChip { background: rgba(127, 127, 127, 0.12);"
                                    " border-radius: 5px; }");
                names->addWidget(chip);
            }
            column->addLayout(names);
        }
    }
    if (c.error) {
        auto* line = new QHBoxLayout;
        const QColor red(0xd7, 0x26, 0x1e);
        auto* mark = new QLabel;
        mark->setPixmap(Symbols::icon("exclamationmark.triangle.fill", red).pixmap(14, 14));
        line->addWidget(mark);
        QLabel* text = plainLabel("処理に失敗しました: " + qs(*c.error), TextStyle::callout);
        text->setObjectName("failure");
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->setWordWrap(true);
        setTextColor(*text, red);
        line->addWidget(text, 1);
        // What can be done about it is offered where it is read, not only in another window.
        if (const auto service = browser_.service(); service && browser_.canEdit())
            for (auto& item : service->failureActions(c)) {
                auto* button = new QPushButton(qs(item.title));
                button->setObjectName("failureAction");
                // The action is moved into the handler because the list it came from is gone after
                // the loop, while the button can be clicked much later.
                connect(button, &QPushButton::clicked, this,
                        [action = std::move(item.action)] { action(); });
                line->addWidget(button, 0, Qt::AlignTop);
            }
        column->addLayout(line);
    }
    if (audio_.kind == AudioStatus::Kind::unavailable) {
        auto* line = new QHBoxLayout;
        auto* mark = new QLabel;
        mark->setPixmap(Symbols::icon("speaker.slash", secondaryColor()).pixmap(14, 14));
        line->addWidget(mark);
        QLabel* text =
            secondaryLabel(audio_.reason.empty() ? QString("音声がありません") : qs(audio_.reason),
                           TextStyle::callout);
        text->setObjectName("audioLine");
        text->setWordWrap(true);
        text->setToolTip("音声の無い会話は再生できません。文字は残っています");
        line->addWidget(text, 1);
        column->addLayout(line);
    }
}

void ConversationDetailView::beginEditingTitle() {
    if (!canEdit())
        return;
    editingTitle_ = true;
    rebuildHeader();
    // The field exists only after rebuildHeader() has run in editing mode, so the focus is set
    // last.
    if (titleField_)
        titleField_->setFocus();
}

void ConversationDetailView::saveTitle() {
    if (!conversation_ || !titleField_)
        return;
    // The text is read before the rebuild below removes the field. Spaces around it are dropped,
    // and a draft with nothing left is stored as no title, which brings back the display title.
    const std::string draft = text::trim(titleField_->text().toStdString());
    const std::optional<std::string> title =
        draft.empty() ? std::nullopt : std::optional<std::string>(draft);
    // A title the application refused is not shown as saved: the header keeps the stored one
    // and the notice line says what went wrong.
    if (browser_.setTitle(conversationID_, title))
        conversation_->title = title;
    editingTitle_ = false;
    rebuildHeader();
}

void ConversationDetailView::rebuildTranscript() {
    if (!transcriptBox_ || !conversation_)
        return;
    auto* box = static_cast<QVBoxLayout*>(transcriptBox_->layout());
    // setEngine() comes here without going through rebuild(), so the old view has to be detached
    // here too; otherwise the setSegments() below would still reach it.
    if (scroll_)
        disconnect(model_.get(), nullptr, scroll_, nullptr);
    clearLayout(box);
    scroll_ = nullptr;
    follow_ = nullptr;
    // Loading the same conversation again usually gives equal segments; the model is then left
    // alone instead of being reset.
    if (model_->segments() != segments_)
        model_->setSegments(segments_);
    if (segments_.empty()) {
        // A recording whose processing failed waits for nothing until it is tried again: the
        // failure line above says what happened.
        if (conversation_->error)
            box->addWidget(emptyState("text.alignleft", "文字がありません",
                                      "処理に失敗したため、文字にできていません"));
        else if (conversation_->stage == Stage::transcribe)
            box->addWidget(
                emptyState("text.alignleft", "文字起こし待ちです", "処理が終わるとここに出ます"));
        else
            box->addWidget(emptyState("text.alignleft", "文字がありません",
                                      "声が聞き取れなかったか、処理に失敗しました"));
        return;
    }
    auto* bar = new QWidget;
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::AlternateBase);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(12, 5, 12, 5);
    QLabel* heading = secondaryLabel("文字起こし", TextStyle::caption);
    heading->setFont(fontFor(TextStyle::caption, true));
    barRow->addWidget(heading);
    barRow->addStretch();
    follow_ = new QCheckBox("再生に合わせて送る");
    follow_->setObjectName("follow");
    follow_->setFont(fontFor(TextStyle::caption));
    follow_->setToolTip("再生している発話が見えるように、文字を自動で送ります");
    follow_->setChecked(followPlayback_);
    connect(follow_, &QCheckBox::toggled, this, [this](bool on) { followPlayback_ = on; });
    barRow->addWidget(follow_);
    box->addWidget(bar);

    const std::optional<std::int64_t> current = currentSegmentID();
    scroll_ = new TranscriptView(*model_, audio_.playable(), [this](const Segment& segment) {
        browser_.playAt(conversationID_, segment.start);
    });
    // The lines keep sixteen characters of text beside their time and speaker columns: the
    // column gives up no more of its width, so the lists beside it narrow or the window's least
    // size grows.
    const int text =
        QFontMetrics(fontFor(TextStyle::body)).horizontalAdvance(QString(16, QChar(0x3042)));
    // To the text are added the margin on both sides, the scroll bar and the frame on both sides,
    // because the view's own width includes all of these.
    scroll_->setMinimumWidth(
        text - SegmentRow::textWidth(model_->speakerColumn(), 0) + 2 * transcriptMarginX +
        scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2 * scroll_->frameWidth());
    model_->setCurrent(current, jumpedID_);
    box->addWidget(scroll_, 1);
    // Remembering the segment as already shown keeps the next player signal from counting it as a
    // change and scrolling to it.
    shownCurrent_ = current;
}

// Walks back from the end, relying on segments_ being in order of start. The 0.05 seconds allow
// for a seek that lands just short: with starts at 0, 4.2 and 9, time 4.16 gives the second
// segment and 4.1 the first. In a pause between segments the earlier one stays current; before the
// first start there is none.
std::optional<std::int64_t> ConversationDetailView::lastStartingBy(double time) const {
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it)
        if (it->start <= time + 0.05)
            return it->id;
    return std::nullopt;
}

// Nothing is current while the player holds another conversation, or stands unplayed at the
// beginning. Paused further in, the segment stays marked.
std::optional<std::int64_t> ConversationDetailView::currentSegmentID() const {
    const AudioPlayer& player = browser_.player();
    if (player.conversationID() != conversationID_)
        return std::nullopt;
    if (!player.isPlaying() && player.currentTime() <= 0)
        return std::nullopt;
    return lastStartingBy(player.currentTime());
}

void ConversationDetailView::updateCurrent() {
    const std::optional<std::int64_t> current = currentSegmentID();
    model_->setCurrent(current, jumpedID_);
    // The player reports far more often than the segment changes. Scrolling only on a change lets
    // the user scroll away within a segment without being pulled back at each report.
    const bool changed = current != shownCurrent_;
    shownCurrent_ = current;
    // Following scrolls only while playing: a seek while paused leaves the view where it is.
    if (changed && current && followPlayback_ && browser_.player().isPlaying())
        centre(*current, true);
}

void ConversationDetailView::onJumpRequest() {
    const auto& request = browser_.jumpRequest();
    if (!request || request->conversationID != conversationID_ || segments_.empty())
        return;
    std::optional<std::int64_t> target = lastStartingBy(request->time);
    // A time before the first segment goes to the first line, so a jump always has a target.
    if (!target)
        target = segments_.front().id;
    centre(*target, true);
    jumpedID_ = target;
    updateCurrent();
    const std::int64_t id = *target;
    QPointer<ConversationDetailView> self(this);
    // The jump mark goes away by itself after a while. The comparison protects a newer one: after
    // a jump to segment 7 and then to 9, the timer for 7 finds 9 and leaves it marked.
    QTimer::singleShot(jumpMilliseconds_, this, [self, id] {
        if (!self || self->jumpedID_ != id)
            return;
        self->jumpedID_.reset();
        self->updateCurrent();
    });
}

void ConversationDetailView::centre(std::int64_t segmentID, bool animated) {
    // The request is recorded even when there is no transcript to scroll. An id the model has no
    // row for is recorded too, but moves nothing.
    lastCentred_ = segmentID;
    lastCentredAnimated_ = animated;
    if (!scroll_)
        return;
    if (const auto row = model_->rowOf(segmentID))
        scroll_->centre(*row, animated);
}

}  // namespace quillmere
