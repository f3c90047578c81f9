#pragma once

#include <QLayout>

#include <vector>

namespace quillmere {

/// A row of items that goes on onto further lines when the width does not hold them all, as
/// words do: a narrow column keeps every control whole at its own width instead of squeezing
/// them onto one line. On each line the items with a stretch share the room left over (each up
/// to its maximum width); on a line without one, what is left goes before the first item added
/// with `pushRight`. The row is as tall as its lines at the width it is given.
class FlowRow : public QLayout {
public:
    /// `lineAlignment`: where an item lower than its line sits (top or vertical centre).
    explicit FlowRow(QWidget* parent = nullptr, Qt::Alignment lineAlignment = Qt::AlignVCenter);
    ~FlowRow() override;

    /// An item of the row, in order. `stretch` > 0: it takes a share of the room left on its
    /// line, from its least width on; otherwise it keeps the width it asks for.
    void addWidget(QWidget* widget, int stretch = 0, bool pushRight = false);
    void addLayout(QLayout* layout, int stretch = 0, bool pushRight = false);
    /// The room between lines; the room between items (`spacing`) when never set.
    void setLineSpacing(int spacing) { lineSpacing_ = spacing; }

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    struct Entry {
        QLayoutItem* item;
        int stretch;
        bool pushRight;
    };
    /// Lays the items out in `rect` (only measuring when `apply` is false); answers the height.
    int arrange(const QRect& rect, bool apply) const;
    int leastWidthOf(const Entry& entry) const;

    std::vector<Entry> entries_;
    Qt::Alignment lineAlignment_;
    int lineSpacing_ = -1;
};

}  // namespace quillmere
