/*
 * Lays items out in lines like words in a paragraph. Measuring and placing both go through
 * arrange(), so the height reported for a width matches the lines later set at that width. Items
 * that report themselves empty, such as hidden widgets, take neither room nor a gap.
 */
#include "QuillmereUI/Widgets/FlowRow.hpp"

#include <QWidget>

#include <algorithm>

namespace quillmere {

FlowRow::FlowRow(QWidget* parent, Qt::Alignment lineAlignment)
    : QLayout(parent), lineAlignment_(lineAlignment) {}

FlowRow::~FlowRow() {
    // A child layout going away tells this one, which would take it out of the list being
    // walked: the list is emptied first.
    const std::vector<Entry> entries = std::move(entries_);
    entries_.clear();
    // Deletes the layout items, including nested layouts; a widget outlives its QWidgetItem and
    // belongs to its parent widget.
    for (const Entry& entry : entries)
        delete entry.item;
}

void FlowRow::addWidget(QWidget* widget, int stretch, bool pushRight) {
    addChildWidget(widget);
    entries_.push_back({new QWidgetItem(widget), stretch, pushRight});
    invalidate();
}

void FlowRow::addLayout(QLayout* layout, int stretch, bool pushRight) {
    addChildLayout(layout);
    entries_.push_back({layout, stretch, pushRight});
    invalidate();
}

void FlowRow::addItem(QLayoutItem* item) {
    entries_.push_back({item, 0, false});
    invalidate();
}

int FlowRow::count() const { return static_cast<int>(entries_.size()); }

QLayoutItem* FlowRow::itemAt(int index) const {
    return index >= 0 && index < count() ? entries_[static_cast<std::size_t>(index)].item : nullptr;
}

// Hands the item to the caller, who must delete it. An index out of range gives null, which is how
// loops that empty a layout know to stop.
QLayoutItem* FlowRow::takeAt(int index) {
    if (index < 0 || index >= count())
        return nullptr;
    QLayoutItem* item = entries_[static_cast<std::size_t>(index)].item;
    entries_.erase(entries_.begin() + index);
    invalidate();
    return item;
}

Qt::Orientations FlowRow::expandingDirections() const { return Qt::Horizontal; }

int FlowRow::leastWidthOf(const Entry& entry) const {
    const int least = entry.item->minimumSize().width();
    // An item without stretch is never planned narrower than its size hint, because it gets no
    // share of the spare room later.
    return entry.stretch > 0 ? least : std::max(least, entry.item->sizeHint().width());
}

int FlowRow::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowRow::minimumSize() const {
    // As narrow as the widest item on a line of its own; as low as one line.
    int width = 0, height = 0;
    for (const Entry& entry : entries_) {
        if (entry.item->isEmpty())
            continue;
        width = std::max(width, leastWidthOf(entry));
        height = std::max(height, entry.item->minimumSize().height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

// The preferred size is that of a single line: two items 60 and 80 wide with a spacing of 6 ask
// for 146 plus margins.
QSize FlowRow::sizeHint() const {
    int width = 0, height = 0, shown = 0;
    for (const Entry& entry : entries_) {
        if (entry.item->isEmpty())
            continue;
        width += std::max(leastWidthOf(entry), entry.item->sizeHint().width());
        height = std::max(height, entry.item->sizeHint().height());
        ++shown;
    }
    const QMargins m = contentsMargins();
    return {width + std::max(0, shown - 1) * spacing() + m.left() + m.right(),
            height + m.top() + m.bottom()};
}

void FlowRow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowRow::arrange(const QRect& rect, bool apply) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    // spacing() can be negative when no value is available, which would make items overlap.
    const int gap = std::max(0, spacing());
    std::vector<const Entry*> shown;
    for (const Entry& entry : entries_)
        if (!entry.item->isEmpty())
            shown.push_back(&entry);

    int y = area.top();
    std::size_t first = 0;
    while (first < shown.size()) {
        // The items of this line: as many as their least widths let in, at least one.
        std::size_t end = first;
        int used = 0;
        while (end < shown.size()) {
            const int width = leastWidthOf(*shown[end]) + (end > first ? gap : 0);
            // The first item is taken even when it is too wide, so each pass uses up at least one
            // and the loop ends. With 300 of room, a gap of 8 and widths 100, 120 and 90, the sums
            // are 100, 228 and 326: the third starts a new line.
            if (end > first && used + width > area.width())
                break;
            used += width;
            ++end;
        }
        std::vector<int> widths;
        int stretches = 0;
        for (std::size_t i = first; i < end; ++i) {
            widths.push_back(leastWidthOf(*shown[i]));
            stretches += std::max(0, shown[i]->stretch);
        }
        // The room left goes to the stretching items, each up to its maximum, in turns until
        // none is left or none can take more.
        int left = std::max(0, area.width() - used);
        // With 72 left and stretches 1 and 2, the shares are 24 and 48. If the first can grow by
        // only 10, this turn gives 58 and the remaining 14 go to the second in the next turn,
        // where it alone counts.
        while (left > 0 && stretches > 0) {
            int given = 0, open = 0;
            for (std::size_t i = first; i < end; ++i) {
                const Entry& entry = *shown[i];
                int& width = widths[i - first];
                const int most = entry.item->maximumSize().width();
                if (entry.stretch <= 0 || width >= most)
                    continue;
                // At least one pixel, since the division can round down to 0; the cap at left -
                // given below keeps the sum within the room.
                const int share = std::max(1, left * entry.stretch / stretches);
                const int add = std::min({share, most - width, left - given});
                width += add;
                given += add;
                if (width < most)
                    open += entry.stretch;
            }
            left -= given;
            // All stretching items are at their maximum already.
            if (given == 0)
                break;
            stretches = open;
        }
        int height = 0;
        std::vector<int> heights;
        for (std::size_t i = first; i < end; ++i) {
            const QLayoutItem* item = shown[i]->item;
            const int width = widths[i - first];
            int h =
                item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
            // The upper bound is raised to the minimum where needed, as std::clamp requires its
            // bounds in order.
            h = std::clamp(h, item->minimumSize().height(),
                           std::max(item->minimumSize().height(), item->maximumSize().height()));
            heights.push_back(h);
            height = std::max(height, h);
        }
        if (apply) {
            int x = area.left();
            bool pushed = false;
            for (std::size_t i = first; i < end; ++i) {
                const Entry& entry = *shown[i];
                if (entry.pushRight && !pushed) {
                    // What is left here is only what the stretching items did not take. It is
                    // added once, so later items with pushRight follow at the normal gap.
                    x += left;
                    pushed = true;
                }
                const int h = heights[i - first];
                const int top = lineAlignment_ & Qt::AlignTop ? y : y + (height - h) / 2;
                entry.item->setGeometry(QRect(x, top, widths[i - first], h));
                x += widths[i - first] + gap;
            }
        }
        // No spacing follows the last line, so it does not add to the height.
        y += height + (end < shown.size() ? (lineSpacing_ >= 0 ? lineSpacing_ : gap) : 0);
        first = end;
    }
    // The margins, removed from the rectangle at the start, are added back; without visible items
    // they are the whole height.
    return y - area.top() + m.top() + m.bottom();
}

}  // namespace quillmere
