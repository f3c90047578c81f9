#include <QApplication>
#include <QLabel>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include <gtest/gtest.h>

#include "QuillmereUI/Widgets/FittingScrollArea.hpp"
#include "Support/QtWait.hpp"

namespace quillmere {
namespace {

// A page is as tall as its rows are at the width it is laid out at. Where a row of controls
// keeps it wider than the viewport, its wrapped texts are measured at that wider width: measured
// at the viewport's they wrap onto more lines than they show, and the page gets empty room below
// its last row to scroll to.
TEST(FittingScrollAreaTests, ThePageIsAsTallAsItsRowsAtTheWidthItIsLaidOutAt) {
    struct Case {
        const char* what;
        int rowWidth;  // the least width of the row of controls above the text
        bool scrollsSideways;
    };
    for (const Case c : {Case{"wider than the viewport", 700, true},
                         Case{"narrower than the viewport", 120, false}}) {
        SCOPED_TRACE(c.what);
        FittingScrollArea area;
        auto* page = new QWidget;
        auto* column = new QVBoxLayout(page);
        auto* controls = new QWidget;
        controls->setMinimumSize(c.rowWidth, 24);
        column->addWidget(controls);
        QString text;
        for (int i = 0; i < 20; ++i)
            text += "受け取った録音は、文字にしてから検索できるようにライブラリに入れます。";
        auto* label = new QLabel(text);
        label->setWordWrap(true);
        column->addWidget(label);
        area.setContent(page);
        area.resize(320, 150);
        area.show();
        ASSERT_TRUE(testing::pumpEventsUntil([&] {
            return page->width() > 0 &&
                   page->height() == column->totalHeightForWidth(page->width());
        })) << "page "
            << page->width() << "×" << page->height() << ", its rows need "
            << column->totalHeightForWidth(page->width()) << " at that width";
        EXPECT_EQ(page->width() > area.viewport()->width(), c.scrollsSideways);
        if (!c.scrollsSideways) {
            EXPECT_EQ(page->width(), area.viewport()->width());
        }
        // Scrolled to the end, the last line of the text is at the bottom edge.
        EXPECT_EQ(area.verticalScrollBar()->maximum(),
                  std::max(0, page->height() - area.viewport()->height()));
    }
}

}  // namespace
}  // namespace quillmere
