// The layout check itself: each fault a user would see is reported, in a window made to have
// just that fault, and a window without any passes.

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "QuillmereUITests/Support/LayoutCheck.hpp"

namespace quillmere::testing {
namespace {

// Each case fills the column of a fresh window, has it checked at 300 by 300 pixels and compares
// the faults found with the piece of text expected. The widths in the cases are chosen against
// that 300, so changing the size can make a fault vanish or appear.
TEST(LayoutCheckTests, ReportsWhatTheUserWouldSee) {
    struct Case {
        const char* what;
        // Widgets added to the column become children of the window that owns it, so the bare new
        // in each case is cleaned up with the window.
        std::function<void(QVBoxLayout&)> fill;
        const char* reported;  // a piece of the fault's text; empty: no fault
    };
    const Case cases[] = {
        {"a whole window",
         [](QVBoxLayout& column) {
             column.addWidget(new QLabel("録音"));
             auto* slider = new QSlider(Qt::Horizontal);
             slider->setMinimumWidth(200);
             column.addWidget(slider);
         },
         ""},
        {"a slider squeezed to its knob",
         [](QVBoxLayout& column) {
             auto* slider = new QSlider(Qt::Horizontal);
             // At 40 pixels the knob takes up much of the slider and leaves little way to drag it.
             slider->setFixedWidth(40);
             column.addWidget(slider);
         },
         "has a track of"},
        {"a title one character a line",
         [](QVBoxLayout& column) {
             auto* title = new QLabel("来期の予算と採用計画についての合同打ち合わせ");
             title->setWordWrap(true);
             // The title has 22 characters, and 30 pixels hold only one or two of them a line. The
             // minimum height gives those lines room, so the width is what is wrong.
             title->setFixedWidth(30);
             title->setMinimumHeight(600);
             column.addWidget(title, 0, Qt::AlignLeft);
         },
         "wraps"},
        {"a combo box narrower than its text",
         [](QVBoxLayout& column) {
             auto* combo = new QComboBox;
             combo->addItem("とても長い種類の名前です");
             combo->setFixedWidth(70);
             column.addWidget(combo, 0, Qt::AlignLeft);
         },
         "shows"},
        {"an empty field that cuts its hint",
         [](QVBoxLayout& column) {
             auto* field = new QLineEdit;
             // The hint is drawn only while the field is empty, so no text is set.
             field->setPlaceholderText("アドレス（例 http://library.local:8124）");
             field->setFixedWidth(120);
             column.addWidget(field, 0, Qt::AlignLeft);
         },
         "shows its hint"},
        {"a menu arrow over a button's text",
         [](QVBoxLayout& column) {
             auto* button = new QToolButton;
             button->setText("話者1");
             // Qt widens a tool button for its arrow only in MenuButtonPopup mode. With
             // InstantPopup the size hint covers the text alone, and the arrow is drawn over its
             // end.
             button->setPopupMode(QToolButton::InstantPopup);
             // setMenu does not take ownership; the button as parent is what deletes the menu.
             button->setMenu(new QMenu(button));
             column.addWidget(button, 0, Qt::AlignLeft);
         },
         "under its menu's arrow"},
        {"a text seen only by scrolling sideways",
         [](QVBoxLayout& column) {
             auto* area = new QScrollArea;
             // A resizable content widget follows the width of the scroll area but never goes
             // below its own minimum. That is how the next cases get content wider than the
             // window.
             area->setWidgetResizable(true);
             auto* content = new QWidget;
             auto* row = new QHBoxLayout(content);
             auto* wide = new QWidget;
             // 500 pixels are more than the window's 300, so the label to the right starts beyond
             // the visible part.
             wide->setMinimumWidth(500);
             row->addWidget(wide);
             row->addWidget(new QLabel("LGPL-2.1+"));
             area->setWidget(content);
             column.addWidget(area);
         },
         "cut off inside the scrolling"},
        {"buttons reached only by scrolling sideways",
         [](QVBoxLayout& column) {
             auto* area = new QScrollArea;
             area->setWidgetResizable(true);
             auto* content = new QWidget;
             auto* row = new QHBoxLayout(content);
             // A push button does not shrink below the width of its title, so the two side by side
             // force the row past the window's edge.
             for (const char* title : {"Whisper（未作成）", "システムの音声認識（未作成）"})
                 row->addWidget(new QPushButton(title));
             area->setWidget(content);
             column.addWidget(area);
         },
         "cut off inside the scrolling"},
        {"a text view pushed past the side by what stands beside it",
         [](QVBoxLayout& column) {
             auto* area = new QScrollArea;
             area->setWidgetResizable(true);
             auto* content = new QWidget;
             auto* rows = new QVBoxLayout(content);
             auto* wide = new QWidget;
             // In a vertical layout the widest row sets the width for all: the text view below is
             // stretched to 500 pixels as well, and its right side leaves the visible part
             // although it could be narrower itself.
             wide->setMinimumWidth(500);
             rows->addWidget(wide);
             auto* text = new QTextEdit;
             text->setPlainText("来期の予算は前年並み");
             rows->addWidget(text);
             area->setWidget(content);
             column.addWidget(area);
         },
         "QTextEdit is cut off inside the scrolling"},
        {"a column that scrolls only up and down",
         [](QVBoxLayout& column) {
             auto* area = new QScrollArea;
             area->setWidgetResizable(true);
             auto* content = new QWidget;
             auto* rows = new QVBoxLayout(content);
             // Twenty buttons are far higher than 300 pixels but narrow enough to fit across.
             // Scrolling down to them is normal use and must not be reported.
             for (int i = 0; i < 20; ++i)
                 rows->addWidget(new QPushButton("作り直す"));
             area->setWidget(content);
             column.addWidget(area);
         },
         ""},
        {"parts of a layout placed over each other",
         [](QVBoxLayout& column) {
             auto* box = new QWidget;
             // The fixed height overrides what the inner layout asks for. Two parts of at least 30
             // pixels need 60 and get 40, so they have to overlap.
             box->setFixedHeight(40);
             auto* inner = new QVBoxLayout(box);
             for (int i = 0; i < 2; ++i) {
                 auto* part = new QWidget;
                 part->setMinimumHeight(30);
                 inner->addWidget(part);
             }
             column.addWidget(box);
         },
         "lies over"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto window = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(window.get());
        c.fill(*column);
        // The stretch takes the spare height, so the parts keep their own sizes at the top.
        column->addStretch();
        const QStringList faults = faultsAt(*window, QSize(300, 300));
        if (!*c.reported) {
            // A case without a fault fails on any report, whereas the others need one matching
            // fault and tolerate further ones beside it.
            EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
            continue;
        }
        EXPECT_FALSE(faults.filter(c.reported).isEmpty())
            << "reported: " << faults.join("\n").toStdString();
    }
}

}  // namespace
}  // namespace quillmere::testing
