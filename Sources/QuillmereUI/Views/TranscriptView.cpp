/*
 * Scrolls a long transcript while keeping widgets only for the rows in view. `layOut` estimates a
 * height for every row at the current width, `retop` turns heights into running tops, and `place`
 * makes, positions and deletes widgets from these. Real heights replace the estimates when a row
 * is made or when the idle timer reaches it through `measureSome`. Heights, tops and scroll range
 * have to agree, so changed heights are followed by `retop` from the first changed row and then by
 * `updateRange`. A model reset starts all of this over, while `dataChanged` only touches rows that
 * have widgets.
 */
#include "QuillmereUI/Views/TranscriptView.hpp"

#include <QElapsedTimer>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

#include "QuillmereUI/Views/PlayerViews.hpp"
#include "QuillmereUI/Views/TranscriptModel.hpp"
#include "QuillmereUI/Widgets/MarkedText.hpp"

namespace quillmere {

namespace {
constexpr int marginX = 12, marginY = 8, rowGap = 2;
}  // namespace

TranscriptView::TranscriptView(TranscriptModel& model, bool playable,
                               std::function<void(const Segment&)> onTap, QWidget* parent)
    : QAbstractScrollArea(parent), model_(model), playable_(playable), onTap_(std::move(onTap)) {
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(20);
    idle_ = new QTimer(this);
    // An interval of zero fires whenever the event loop has nothing else waiting, so measuring
    // goes on in slices of about 8 ms between user events and stops when no row is left.
    idle_->setInterval(0);
    connect(idle_, &QTimer::timeout, this, [this] {
        if (!measureSome(8))
            idle_->stop();
    });
    connect(&model_, &QAbstractItemModel::modelReset, this, &TranscriptView::reset);
    connect(&model_, &QAbstractItemModel::dataChanged, this, &TranscriptView::dataChanged);
    reset();
}

TranscriptView::~TranscriptView() = default;

int TranscriptView::contentWidth() const { return std::max(1, viewport()->width() - 2 * marginX); }

void TranscriptView::reset() {
    for (auto& [row, widget] : shown_)
        delete widget;
    shown_.clear();
    // -1 can never equal a content width, which is at least 1, so `layOut` does not return early,
    // and it also skips looking for an anchor in the old rows.
    laidWidth_ = -1;
    idle_->stop();
    layOut();
}

void TranscriptView::layOut() {
    const int width = contentWidth();
    if (width == laidWidth_)
        return;
    // The first row in view stays in view at another width.
    const int anchor = laidWidth_ < 0 ? -1 : firstInView();
    // `firstInView` reads the old tops, so the anchor has to be taken before the heights are
    // replaced.
    laidWidth_ = width;
    const int count = model_.rowCount();
    const bool speakers = model_.speakerColumn();
    const QFontMetrics metrics(viewport()->font());
    lineHeight_ = SegmentRow::lineHeight(speakers);
    fullWidth_ = std::max(1, metrics.horizontalAdvance(QChar(0x3042)));
    narrowWidth_ = std::max(1, metrics.averageCharWidth());
    textLine_ =
        SelectableMarkedText::measureHeight(QString(QChar(0x3042)), viewport()->font(), 1000);
    heights_.resize(static_cast<std::size_t>(count));
    measured_.assign(static_cast<std::size_t>(count), false);
    unmeasured_ = count;
    nextToMeasure_ = 0;
    for (int i = 0; i < count; ++i)
        heights_[static_cast<std::size_t>(i)] = estimate(i, width);
    // Rows in view were made for the old width: they are laid out again as they are placed.
    for (auto& [row, widget] : shown_)
        setHeight(row, widget->heightForWidth(width));
    // The order matters: the range is computed from the tops, and the scroll bar would clamp the
    // anchor's new position to the old range if that were not updated first.
    retop(0);
    updateRange();
    if (anchor >= 0 && anchor < count)
        verticalScrollBar()->setValue(tops_[static_cast<std::size_t>(anchor)]);
    // `setValue` reaches `place` only when the value changes, so it is called here in any case.
    place();
    if (unmeasured_ > 0)
        idle_->start();
}

int TranscriptView::estimate(int row, int width) const {
    // By the text's length: wide (CJK) characters and narrow ones, wrapped at the width the
    // text gets (the row's columns take the rest).
    const std::string& text = model_.segment(row).text;
    // Continuation bytes (0x80 to 0xBF) add nothing, so each character counts once, at its lead
    // byte. With widths of 7 and 14, two ASCII letters and one kana make 28; at a text width of 20
    // that rounds up to (28 + 19) / 20 = 2 lines.
    long long advance = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80)
            advance += narrowWidth_;
        else if (byte >= 0xE0)  // the lead byte of a three- or four-byte character
            advance += fullWidth_;
        else if (byte >= 0xC0)
            advance += narrowWidth_;
    }
    const int textWidth = std::max(1, SegmentRow::textWidth(model_.speakerColumn(), width));
    const auto lines = std::max<long long>(1, (advance + textWidth - 1) / textWidth);
    return std::max(lineHeight_, static_cast<int>(lines) * textLine_ + 2 * SegmentRow::marginY);
}

// Finds the last row whose top is at or above the scroll position. With tops 8, 50 and 92 and a
// position of 60, the search stops at index 2 and the result is row 1. A position inside the top
// margin, or an empty list, gives 0.
int TranscriptView::firstInView() const {
    const int count = static_cast<int>(heights_.size());
    const auto begin = tops_.begin();
    const auto after = std::upper_bound(begin, begin + count, verticalScrollBar()->value());
    return std::max(0, static_cast<int>(after - begin) - 1);
}

// Counts a row as measured once, however often its height is set. The tops are left stale, so the
// caller has to run `retop`.
void TranscriptView::setHeight(int row, int height) {
    const auto at = static_cast<std::size_t>(row);
    heights_[at] = height;
    if (!measured_[at]) {
        measured_[at] = true;
        --unmeasured_;
    }
}

// Returns whether rows are still unmeasured. The clock is read only between batches of 64 rows, so
// a slice can run somewhat over its budget.
bool TranscriptView::measureSome(int budgetMilliseconds) {
    const int count = static_cast<int>(heights_.size());
    if (unmeasured_ == 0 || laidWidth_ < 0)
        return false;
    QElapsedTimer clock;
    clock.start();
    const bool speakers = model_.speakerColumn();
    const QFont font = viewport()->font();
    // The first row in view stays where it is while the rows above it change height.
    const int anchor = firstInView();
    // The offset within the anchor row is kept as well: at position 60 with the row's top at 50 it
    // is 10, and if the rows above grow by 20 the position becomes 70 + 10 = 80.
    const int into =
        count > 0 ? verticalScrollBar()->value() - tops_[static_cast<std::size_t>(anchor)] : 0;
    int from = count;
    while (nextToMeasure_ < count && clock.elapsed() < budgetMilliseconds) {
        for (int n = 0; n < 64 && nextToMeasure_ < count; ++n, ++nextToMeasure_) {
            const int row = nextToMeasure_;
            if (measured_[static_cast<std::size_t>(row)])
                continue;
            setHeight(row,
                      SegmentRow::measuredHeight(QString::fromStdString(model_.segment(row).text),
                                                 speakers, laidWidth_, font, lineHeight_));
            // Ends up as the first row measured in this slice, from which the tops must be
            // recomputed; it stays at `count` if every row passed had been measured already.
            from = std::min(from, row);
        }
    }
    if (from < count) {
        retop(static_cast<std::size_t>(from));
        updateRange();
        if (from <= anchor)
            verticalScrollBar()->setValue(tops_[static_cast<std::size_t>(anchor)] + into);
        place();
    }
    return unmeasured_ > 0;
}

// Relies on `tops_[from]` being right already, as a row's own height moves only the rows after it.
// There is one more top than there are rows: heights 40 and 40 give 8, 50 and 92.
void TranscriptView::retop(std::size_t from) {
    tops_.resize(heights_.size() + 1);
    if (from == 0)
        tops_[0] = marginY;
    for (std::size_t i = from; i < heights_.size(); ++i)
        tops_[i + 1] = tops_[i] + heights_[i] + rowGap;
}

void TranscriptView::updateRange() {
    // The last top includes a gap that follows no row, so it is taken off and the bottom margin
    // added: 92 - 2 + 8 = 98.
    const int total = heights_.empty() ? 0 : tops_.back() - rowGap + marginY;
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    bar->setRange(0, std::max(0, total - viewport()->height()));
}

SegmentRow* TranscriptView::make(int row) {
    const Segment& segment = model_.segment(row);
    SegmentRow::Options options;
    options.isCurrent = model_.isCurrent(row);
    options.playable = playable_;
    options.speakerColumn = model_.speakerColumn();
    options.showSpeaker = model_.showSpeaker(row);
    // The handler holds its own copy of the segment, so a tap does not depend on the model's
    // storage.
    auto* widget = new SegmentRow(segment, model_.terms(), options, [this, segment] {
        if (onTap_)
            onTap_(segment);
    });
    widget->setParent(viewport());
    ++rowsMade_;
    return widget;
}

void TranscriptView::place() {
    const int count = static_cast<int>(heights_.size());
    const int width = laidWidth_;
    // A made row may need other room than measured (a fallback font's taller line): its height
    // is taken and the rows below move; a second pass places them.
    for (int pass = 0; pass < 3; ++pass) {
        const int top = verticalScrollBar()->value();
        const int bottom = top + viewport()->height();
        const auto begin = tops_.begin(), end = tops_.begin() + count;
        // The range takes in rows that are only partly visible: it starts at the row reaching
        // across the top edge and ends before the first row whose top is at or below the bottom
        // edge.
        const int first =
            std::max(0, static_cast<int>(std::upper_bound(begin, end, top) - begin) - 1);
        const int last =
            static_cast<int>(std::lower_bound(begin, end, bottom) - begin);  // exclusive
        for (auto it = shown_.begin(); it != shown_.end();) {
            if (it->first < first || it->first >= last) {
                delete it->second;
                it = shown_.erase(it);
            } else {
                ++it;
            }
        }
        bool moved = false;
        for (int row = first; row < last; ++row) {
            // Indexing inserts a null entry for a row without a widget, which is filled at once.
            // Rows made in an earlier pass are kept, so a further pass can find new heights only
            // in rows it makes itself.
            auto& widget = shown_[row];
            if (!widget) {
                widget = make(row);
                const int actual = widget->heightForWidth(width);
                const int before = heights_[static_cast<std::size_t>(row)];
                setHeight(row, actual > 0 ? actual : before);
                if (heights_[static_cast<std::size_t>(row)] != before) {
                    retop(static_cast<std::size_t>(row));
                    moved = true;
                }
            }
        }
        for (auto& [row, widget] : shown_) {
            // Tops are content coordinates; subtracting the scroll position gives the place within
            // the viewport.
            widget->setGeometry(marginX, tops_[static_cast<std::size_t>(row)] - top, width,
                                heights_[static_cast<std::size_t>(row)]);
            widget->show();
        }
        if (!moved)
            break;
        // A new range can change the scroll value and so re-enter `place` through
        // `scrollContentsBy`; by this point the loops over `shown_` have ended.
        updateRange();
    }
}

void TranscriptView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                 const QList<int>& roles) {
    // In Qt an empty role list means that any role may have changed. Rows without a widget need no
    // update, since `make` reads the model's present state.
    const bool terms = roles.isEmpty() || roles.contains(TranscriptModel::termsRole);
    const bool current = roles.isEmpty() || roles.contains(TranscriptModel::currentRole);
    for (auto it = shown_.lower_bound(topLeft.row());
         it != shown_.end() && it->first <= bottomRight.row(); ++it) {
        if (terms)
            it->second->setTerms(model_.terms());
        if (current)
            it->second->setCurrent(model_.isCurrent(it->first));
    }
}

std::vector<SegmentRow*> TranscriptView::rows() const {
    std::vector<SegmentRow*> rows;
    rows.reserve(shown_.size());
    for (const auto& [row, widget] : shown_)
        rows.push_back(widget);
    return rows;
}

SegmentRow* TranscriptView::rowWidget(int row) const {
    const auto found = shown_.find(row);
    return found == shown_.end() ? nullptr : found->second;
}

// The rectangle is in content coordinates, and its height may still be an estimate. A row out of
// range gives a null rectangle, which `centre` takes as nothing to do.
QRect TranscriptView::rowRect(int row) {
    layOut();
    if (row < 0 || row >= static_cast<int>(heights_.size()))
        return {};
    return {marginX, tops_[static_cast<std::size_t>(row)], laidWidth_,
            heights_[static_cast<std::size_t>(row)]};
}

void TranscriptView::centre(int row, bool animated) {
    const QRect rect = rowRect(row);
    if (rect.isNull())
        return;
    QScrollBar* bar = verticalScrollBar();
    // For a row at 500 that is 40 high in a viewport of 300, this is 500 + 20 - 150 = 370.
    const int target = rect.top() + rect.height() / 2 - viewport()->height() / 2;
    const int value = std::clamp(target, bar->minimum(), bar->maximum());
    if (!animated) {
        bar->setValue(value);
        return;
    }
    // With no start value set, the animation begins at the bar's current position, and each step
    // places rows just as scrolling by hand does.
    auto* animation = new QPropertyAnimation(bar, "value", bar);
    animation->setDuration(200);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setEndValue(value);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void TranscriptView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // `layOut` returns early when only the height changed, so the range and the rows in view are
    // refreshed separately.
    layOut();
    updateRange();
    place();
}

void TranscriptView::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    layOut();
    updateRange();
    place();
}

// The deltas are not needed, because `place` sets every row's position from the scroll bar's
// value.
void TranscriptView::scrollContentsBy(int, int) { place(); }

}  // namespace quillmere
