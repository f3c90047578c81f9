/*
 * Shows transcript lines that can be clicked, and the controls that play one conversation. A row
 * turns a click into its callback and knows nothing of the player. The slider only asks for a
 * position; the bar hands that to the player, or to the browser when the player holds another
 * conversation. Signals from the player and the browser lead back to refresh, which writes their
 * state into the widgets. Times are seconds in the bar and milliseconds in its slider.
 */
#include "QuillmereUI/Views/PlayerViews.hpp"

#include <QComboBox>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereUI/Browser/ConversationBrowser.hpp"
#include "QuillmereUI/Browser/Highlight.hpp"
#include "QuillmereUI/Player/AudioPlayer.hpp"
#include "QuillmereUI/Widgets/FlowRow.hpp"
#include "QuillmereUI/Widgets/MarkedText.hpp"
#include "QuillmereUI/Widgets/Symbols.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {
// Both the rows and the bar use this font, and SegmentRow::lineHeight measures it, so a change
// here moves the drawn and the measured heights together.
QFont clockFont() {
    QFont font = fontFor(TextStyle::caption);
    // Digits of equal width keep the clock from jittering while it runs.
    font.setStyleHint(QFont::Monospace);
    font.setFamilies({"Noto Sans Mono CJK JP", "DejaVu Sans Mono", "monospace"});
    return font;
}
}  // namespace

namespace {
// The row's layout: inner space, the time column and the speaker column with their gaps.
constexpr int rowMarginX = 6, rowMarginY = SegmentRow::marginY, columnGap = 10, timeWidth = 58,
              speakerWidth = 76;
// The seek slider's least width: a track well past 120 px to drag along in any column.
constexpr int seekLeastWidth = 160;
}  // namespace

// The row keeps its own copy of the segment, from which setTerms marks the text again later.
SegmentRow::SegmentRow(const Segment& segment, const std::vector<std::string>& terms,
                       Options options, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), segment_(segment), options_(options), onTap_(std::move(onTap)) {
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(rowMarginX, rowMarginY, rowMarginX, rowMarginY);
    row->setSpacing(columnGap);
    QLabel* time = plainLabel(qs(Formatters::clock(segment.start)));
    time->setObjectName("time");
    time->setFont(clockFont());
    time->setFixedWidth(timeWidth);
    time->setAlignment(Qt::AlignRight | Qt::AlignTop);
    row->addWidget(time, 0, Qt::AlignTop);
    if (options.speakerColumn) {
        const QString name =
            options.showSpeaker && segment.speaker ? qs(*segment.speaker) : QString();
        speaker_ = secondaryLabel(name, TextStyle::caption);
        speaker_->setFont(fontFor(TextStyle::caption, true));
        speaker_->setFixedWidth(speakerWidth);
        speaker_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // The label's font must be set before this, since the cut is measured with the label's own
        // metrics. The label then holds only the shortened name, so the whole one is kept in a
        // property for speakerText.
        speaker_->setText(speaker_->fontMetrics().elidedText(name, Qt::ElideRight, speakerWidth));
        speaker_->setProperty("fullText", name);
        row->addWidget(speaker_, 0, Qt::AlignTop);
    }
    text_ = new SelectableMarkedText(highlighted(qs(segment.text), terms));
    // The mouse events of the text go to its viewport and not to the row, so the row watches them
    // there.
    text_->viewport()->installEventFilter(this);
    text_->viewport()->setCursor(options.playable ? Qt::PointingHandCursor : Qt::IBeamCursor);
    row->addWidget(text_, 1);
    setToolTip(options.playable ? "クリックでこの位置から再生" : QString());
    // Comes last because it looks up the time label by its object name to colour it.
    setCurrent(options.isCurrent);
}

std::optional<QString> SegmentRow::speakerText() const {
    if (!speaker_)
        return std::nullopt;
    return speaker_->property("fullText").toString();
}

// The marks are built from the segment's plain text, so terms from an earlier call leave nothing
// behind.
void SegmentRow::setTerms(const std::vector<std::string>& terms) {
    text_->setMarks(highlighted(qs(segment_.text), terms));
}

const HighlightedText& SegmentRow::marked() const { return text_->marked(); }

// The text's own font plays no part here; measuredHeight adds it. The bold caption counts only
// when there is a speaker column.
int SegmentRow::lineHeight(bool speakerColumn) {
    int height = QFontMetrics(clockFont()).height();
    if (speakerColumn)
        height = std::max(height, QFontMetrics(fontFor(TextStyle::caption, true)).height());
    return height + 2 * rowMarginY;
}

// With a lineHeight of 24, a text 34 high gives 34 + 8 = 42, while a text 14 high gives 22 and is
// raised to 24.
int SegmentRow::measuredHeight(const QString& text, bool speakerColumn, int width,
                               const QFont& textFont, int lineHeight) {
    return std::max(lineHeight, SelectableMarkedText::measureHeight(
                                    text, textFont, textWidth(speakerColumn, width)) +
                                    2 * rowMarginY);
}

// Must take off the same widths and gaps as the constructor lays out, or measured heights drift
// from the real ones. A row of 400 leaves 400 - 12 - 58 - 10 = 320 for the text, and 320 - 86 =
// 234 with the speaker column.
int SegmentRow::textWidth(bool speakerColumn, int width) {
    return width - 2 * rowMarginX - timeWidth - columnGap -
           (speakerColumn ? speakerWidth + columnGap : 0);
}

void SegmentRow::setCurrent(bool current) {
    options_.isCurrent = current;
    if (QLabel* time = findChild<QLabel*>("time"))
        setTextColor(*time, current ? accentColor() : secondaryColor());
    update();
}

// The current line's tint wins over the hover tint, and a row that cannot be played shows no
// hover. With neither, nothing is painted.
void SegmentRow::paintEvent(QPaintEvent*) {
    QColor fill;
    if (options_.isCurrent) {
        fill = accentColor();
        fill.setAlphaF(0.15f);
    } else if (hovering_ && options_.playable) {
        fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.05f);
    } else {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(rect(), 6, 6);
    painter.fillPath(shape, fill);
}

void SegmentRow::enterEvent(QEnterEvent*) {
    hovering_ = true;
    update();
}

void SegmentRow::leaveEvent(QEvent*) {
    hovering_ = false;
    update();
}

// The base handler would ignore the press and pass it on to the parent; leaving it out keeps the
// press with the row.
void SegmentRow::mousePressEvent(QMouseEvent* event) { pressedAt_ = event->position().toPoint(); }

void SegmentRow::mouseReleaseEvent(QMouseEvent* event) {
    // Letting go outside the row cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        tap();
}

bool SegmentRow::eventFilter(QObject*, QEvent* event) {
    // A click on the text plays too; a drag there selects text and plays nothing.
    if (event->type() == QEvent::MouseButtonPress) {
        pressedAt_ = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
    } else if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Global positions are compared, so the result does not depend on which widget reports
        // them. A press at (100, 40) let go at (102, 41) has moved 3 and plays; at (103, 41) it
        // has moved 4 and does not.
        if (mouse->button() == Qt::LeftButton &&
            (mouse->globalPosition().toPoint() - pressedAt_).manhattanLength() < 4 &&
            !text_->textCursor().hasSelection())
            tap();
    }
    // The event goes on to the text in either case, which needs it to select.
    return false;
}

void SegmentRow::tap() {
    if (options_.playable && onTap_)
        onTap_();
}

SeekSlider::SeekSlider(std::function<void(int)> onSeek, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), onSeek_(std::move(onSeek)) {
    setFocusPolicy(Qt::StrongFocus);
    // In the bar's milliseconds this is five seconds.
    setSingleStep(5000);
}

// With a groove 160 wide starting at 0 and a knob 20 wide, the span is 140. A click at x = 80
// gives 80 - 10 = 70, the middle of the range; a click at x = 5 is clamped to 0 and gives the
// minimum.
int SeekSlider::valueAt(const QPoint& point) const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect groove =
        style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    const QRect handle =
        style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    // The knob's centre travels from half a knob inside one end of the groove to the other.
    const int span = groove.width() - handle.width();
    const int at = point.x() - groove.x() - handle.width() / 2;
    return QStyle::sliderValueFromPosition(minimum(), maximum(), std::clamp(at, 0, span),
                                           std::max(1, span), option.upsideDown);
}

void SeekSlider::mousePressEvent(QMouseEvent* event) {
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect handle =
        style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    if (event->button() != Qt::LeftButton || handle.contains(event->position().toPoint())) {
        QSlider::mousePressEvent(event);  // a drag of the knob
        return;
    }
    // The base class is not called, so the slider does not count as held down and refresh stays
    // free to move the knob.
    event->accept();
    if (onSeek_)
        onSeek_(valueAt(event->position().toPoint()));
}

void SeekSlider::keyPressEvent(QKeyEvent* event) {
    std::optional<int> to;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Down:
        to = value() - singleStep();
        break;
    case Qt::Key_Right:
    case Qt::Key_Up:
        to = value() + singleStep();
        break;
    case Qt::Key_Home:
        to = minimum();
        break;
    case Qt::Key_End:
        to = maximum();
        break;
    default:
        event->ignore();  // nothing else moves the slider
        return;
    }
    event->accept();
    // Three seconds in, a step back asks for 3000 - 5000 = -2000, which becomes the minimum.
    if (onSeek_)
        onSeek_(std::clamp(*to, minimum(), maximum()));
}

void SeekSlider::wheelEvent(QWheelEvent* event) { event->ignore(); }

// The picker's entries are added in this order. Its index is used to look up the rate, and refresh
// turns a rate back into an index, so both rely on the one list.
const std::vector<float>& PlayerBar::rates() {
    static const std::vector<float> all{0.75f, 1.0f, 1.25f, 1.5f, 2.0f};
    return all;
}

QString PlayerBar::rateLabel(float rate) {
    char text[32];
    // 1.25 is exact in binary and so a true tie, which rounds to the even digit 2. The g format
    // drops trailing zeros, which turns 1.0 into "1".
    std::snprintf(text, sizeof text, "%.2g", static_cast<double>(rate));
    return QString::fromUtf8(text) + "倍";
}

// The browser and its player are held by reference and must outlive the bar. A duration that is
// negative, infinite or not a number becomes 0, which keeps the clamp in seekTo valid.
PlayerBar::PlayerBar(ConversationBrowser& browser, std::int64_t conversationID, AudioStatus audio,
                     double duration, QWidget* parent)
    : QWidget(parent), browser_(browser), player_(browser.player()),
      conversationID_(conversationID), audio_(std::move(audio)),
      duration_(std::max(0.0, std::isfinite(duration) ? duration : 0.0)) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::AlternateBase);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 2, 10, 8);
    column->setSpacing(2);
    error_ = plainLabel({}, TextStyle::caption);
    setTextColor(*error_, QColor(0xd7, 0x26, 0x1e));
    column->addWidget(error_);
    // One line where the column is wide enough; where it is not, the speed picker and then the
    // slider with its times go onto a line of their own rather than squeezing the slider.
    auto* row = new FlowRow;
    row->setSpacing(12);
    row->setLineSpacing(4);
    column->addLayout(row);
    auto* transport = new QHBoxLayout;
    transport->setSpacing(12);
    row->addLayout(transport);
    auto* timeline = new QHBoxLayout;
    timeline->setSpacing(12);
    row->addLayout(timeline, 1);

    back_ = symbolButton("gobackward.10");
    connect(back_, &QAbstractButton::clicked, this, [this] { player_.skip(-10); });
    transport->addWidget(back_);

    play_ = symbolButton("play.fill");
    // Lies over the button: page 0 is empty and lets the icon show, page 1 is the spinner. refresh
    // picks them by index, so the order matters.
    playLabel_ = new QStackedWidget(play_);
    auto* spinner = new QProgressBar;
    // An empty range makes the bar show endless activity instead of a fraction.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(18, 6);
    playLabel_->addWidget(new QWidget);
    playLabel_->addWidget(spinner);
    playLabel_->setFixedSize(18, 18);
    play_->setFixedWidth(30);
    // toggle acts on whatever the player holds, so another conversation has to be started through
    // the browser, from its beginning.
    connect(play_, &QAbstractButton::clicked, this, [this] {
        if (holds())
            player_.toggle();
        else
            browser_.playAt(conversationID_, 0);
    });
    transport->addWidget(play_);

    forward_ = symbolButton("goforward.10");
    connect(forward_, &QAbstractButton::clicked, this, [this] { player_.skip(10); });
    transport->addWidget(forward_);

    position_ = plainLabel("0:00");
    position_->setFont(clockFont());
    position_->setFixedWidth(56);
    position_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    timeline->addWidget(position_);

    slider_ = new SeekSlider([this](int value) { seekTo(value / 1000.0); });
    slider_->setTracking(true);
    // sliderMoved comes only from a drag. valueChanged would also fire when refresh sets the
    // value, and playback would look like scrubbing.
    connect(slider_, &QSlider::sliderMoved, this, [this](int value) {
        scrubbing_ = value / 1000.0;
        refresh();
    });
    // A knob pressed and let go without moving leaves no scrubbed time, and nothing is sought. The
    // time is cleared before seekTo, whose refresh would otherwise still show it in place of the
    // player's.
    connect(slider_, &QSlider::sliderReleased, this, [this] {
        if (!scrubbing_)
            return;
        const double to = *scrubbing_;
        scrubbing_.reset();
        seekTo(to);
    });
    // A slider's own least width is its knob's: without a floor there would be nothing to
    // drag along.
    slider_->setMinimumWidth(seekLeastWidth);
    timeline->addWidget(slider_, 1);

    length_ = plainLabel("0:00");
    length_->setFont(clockFont());
    length_->setFixedWidth(56);
    length_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    timeline->addWidget(length_);

    rate_ = new QComboBox;
    rate_->setAccessibleName("速さ");
    for (const float rate : rates())
        rate_->addItem(rateLabel(rate), rate);
    rate_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // activated reports only the user's choice, so the index set by refresh does not come back as
    // a new rate.
    connect(rate_, &QComboBox::activated, this,
            [this](int index) { player_.setRate(rates()[static_cast<std::size_t>(index)]); });
    row->addWidget(rate_, 0, true);

    // The loop needs signals of one and the same type; one with other parameters needs a connect
    // of its own.
    for (auto signal : {&AudioPlayer::currentTimeChanged, &AudioPlayer::durationChanged,
                        &AudioPlayer::isPlayingChanged, &AudioPlayer::conversationIDChanged,
                        &AudioPlayer::rateChanged, &AudioPlayer::errorMessageChanged})
        connect(&player_, signal, this, &PlayerBar::refresh);
    // A fetch that ended may have found the conversation without audio: what can be played is
    // read again, so that ▶ does not stay offered where it cannot act.
    connect(&browser_, &ConversationBrowser::fetchingAudioChanged, this, [this] {
        // While this conversation's own fetch is still running, the old status stands.
        if (audio_.kind == AudioStatus::Kind::remote && browser_.fetchingAudio() != conversationID_)
            audio_ = browser_.audioStatus(conversationID_);
        refresh();
    });
    // Needs every widget made above, since it writes to nearly all of them.
    refresh();
}

// Asking for 95 seconds in a conversation of 90 goes to 90. The closing refresh is needed because
// the slider does not move itself on a click or key.
void PlayerBar::seekTo(double time) {
    time = std::clamp(time, 0.0, length());
    if (holds())
        player_.seek(time);
    else
        browser_.playAt(conversationID_, time);
    refresh();
}

bool PlayerBar::holds() const { return player_.conversationID() == conversationID_; }

// The player's duration counts only while it holds this conversation; until then the one given at
// construction stands in.
double PlayerBar::length() const { return holds() ? player_.duration() : duration_; }

// A running fetch comes before the playing state.
QString PlayerBar::playLook() const {
    if (browser_.fetchingAudio() == conversationID_)
        return "fetching";
    return holds() && player_.isPlaying() ? "pause.fill" : "play.fill";
}

// Reads the whole state anew and only writes to widgets, so any signal may call it, in any order.
void PlayerBar::refresh() {
    applying_ = true;
    const bool holds = this->holds();
    const bool playable = audio_.playable();
    // Skipping needs a conversation in the player. Play and the slider need only playable audio,
    // since both can start the conversation themselves.
    back_->setEnabled(holds);
    forward_->setEnabled(holds);
    play_->setEnabled(playable);
    slider_->setEnabled(playable);

    const QString look = playLook();
    if (look == "fetching") {
        play_->setIcon(QIcon());
        playLabel_->setCurrentIndex(1);
        play_->setToolTip("音声を Quillmere から取り寄せています");
    } else {
        play_->setIcon(Symbols::icon(look));
        play_->setProperty("symbol", look);
        playLabel_->setCurrentIndex(0);
        play_->setToolTip({});
    }

    const double position = holds ? scrubbing_.value_or(player_.currentTime()) : 0.0;
    position_->setText(qs(Formatters::clock(position)));
    const double length = this->length();
    length_->setText(qs(Formatters::clock(length)));
    // The range is at least one second, so an unknown length of 0 gives 0 to 1000 and not an empty
    // range. A length of 90.25 seconds gives 90250.
    slider_->setRange(0, static_cast<int>(std::lround(std::max(1.0, length) * 1000)));
    // While the knob is held, the advancing play time must not pull it away from the pointer.
    if (!slider_->isSliderDown()) {
        const double shown = scrubbing_.value_or(holds ? player_.currentTime() : 0.0);
        slider_->setValue(static_cast<int>(std::lround(shown * 1000)));
    }

    const auto rates = PlayerBar::rates();
    const auto at = std::find(rates.begin(), rates.end(), player_.rate());
    // A rate that is not on offer leaves the picker as it was.
    if (at != rates.end())
        rate_->setCurrentIndex(static_cast<int>(at - rates.begin()));

    // An error is shown when the player holds this conversation or none at all; one that arose
    // with another conversation stays off this bar.
    const bool showError = player_.errorMessage() && (holds || !player_.conversationID());
    error_->setVisible(showError);
    error_->setText(showError ? qs(*player_.errorMessage()) : QString());
    applying_ = false;
}

}  // namespace quillmere
