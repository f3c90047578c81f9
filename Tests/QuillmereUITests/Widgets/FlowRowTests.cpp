#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include "QuillmereUI/Widgets/FlowRow.hpp"
#include "Support/QtWait.hpp"

namespace quillmere {
namespace {

/// A box 20 high that asks for `width`, or that may be made as narrow as `least`.
QWidget* box(int width, int least = -1) {
    auto* widget = new QWidget;
    widget->setMinimumSize(least >= 0 ? least : width, 20);
    widget->setFixedHeight(20);
    widget->resize(width, 20);
    return widget;
}

// Items keep at least the width they need: where the row is too narrow for them all, they go on
// onto further lines, in order, and the row is as tall as those lines. A stretching item takes
// the room left on its line; on a line without one, the room goes before the item pushed right.
TEST(FlowRowTests, ItemsGoOnOntoFurtherLinesInsteadOfNarrowing) {
    struct Case {
        int width;
        int lines;        // the lines the three items take
        int stretchedTo;  // the first item's width
        int rightAt;      // where the last item starts
    };
    // Items: a stretching one of least 100 (up to 300), a fixed 80, a fixed 60 pushed right;
    // 10 between items and lines.
    for (const Case c : {Case{400, 1, 240, 340}, Case{250, 2, 160, 190}, Case{150, 2, 150, 90},
                         Case{100, 3, 100, 40}}) {
        SCOPED_TRACE(c.width);
        QWidget holder;
        auto* row = new FlowRow(&holder, Qt::AlignTop);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        QWidget* stretching = box(100, 100);
        stretching->setMaximumWidth(300);
        QWidget* fixed = box(80);
        QWidget* right = box(60);
        row->addWidget(stretching, 1);
        row->addWidget(fixed);
        row->addWidget(right, 0, true);
        const int height = row->heightForWidth(c.width);
        EXPECT_EQ(height, c.lines * 20 + (c.lines - 1) * 10);
        holder.resize(c.width, height);
        holder.show();
        ASSERT_TRUE(testing::pumpEventsUntil(
            [&] { return holder.isVisible() && row->geometry().width() == c.width; }));
        EXPECT_EQ(stretching->width(), c.stretchedTo);
        EXPECT_EQ(fixed->width(), 80);
        EXPECT_EQ(right->width(), 60);
        EXPECT_EQ(right->x(), c.rightAt);
        EXPECT_LE(right->geometry().bottom(), height - 1);
        // Never narrower than the widest item on a line of its own.
        EXPECT_EQ(row->minimumSize().width(), 100);
    }
}

}  // namespace
}  // namespace quillmere
