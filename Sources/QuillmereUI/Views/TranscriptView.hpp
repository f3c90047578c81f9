#pragma once

#include <QAbstractScrollArea>

class QTimer;

#include <functional>
#include <map>
#include <vector>

#include "QuillmereCore/Records/Segment.hpp"

namespace quillmere {

class SegmentRow;
class TranscriptModel;

/// The scrolling column of a transcript. Row widgets exist only for the rows in view and are
/// made as they scroll in. A row's height is first estimated from its text's length, then
/// measured at the view's width: at once for the rows in view, the others a slice at a time
/// while the application is idle, the rows in view keeping their place. When the model's terms
/// or marked lines change, the rows in view update in place.
class TranscriptView : public QAbstractScrollArea {
public:
    TranscriptView(TranscriptModel& model, bool playable, std::function<void(const Segment&)> onTap,
                   QWidget* parent = nullptr);
    ~TranscriptView() override;

    /// The row widgets that exist now (the rows in view), top to bottom.
    std::vector<SegmentRow*> rows() const;
    /// The widget of a row while it is in view.
    SegmentRow* rowWidget(int row) const;
    /// How many row widgets were made since the view was created.
    int rowsMade() const { return rowsMade_; }
    /// Where a row lies in the scrolled content (its top and height), after laying rows out at
    /// the current width.
    QRect rowRect(int row);
    /// Scrolls so that the row sits in the vertical centre.
    void centre(int row, bool animated);
    /// Whether some rows' heights are still estimates.
    bool measuring() const { return unmeasured_ > 0; }
    /// Measures the next rows for at most `budgetMilliseconds`; answers whether rows are left.
    bool measureSome(int budgetMilliseconds);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void reset();
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles);
    void layOut();
    void updateRange();
    void place();
    void retop(std::size_t from);
    SegmentRow* make(int row);
    int contentWidth() const;
    int estimate(int row, int width) const;
    void setHeight(int row, int height);
    int firstInView() const;

    TranscriptModel& model_;
    bool playable_;
    std::function<void(const Segment&)> onTap_;
    std::vector<int> heights_;
    std::vector<int> tops_;
    std::vector<bool> measured_;
    int unmeasured_ = 0;
    int nextToMeasure_ = 0;
    int lineHeight_ = 0;
    int textLine_ = 0;
    int fullWidth_ = 1;
    int narrowWidth_ = 1;
    QTimer* idle_;
    int laidWidth_ = -1;
    int rowsMade_ = 0;
    std::map<int, SegmentRow*> shown_;
};

}  // namespace quillmere
