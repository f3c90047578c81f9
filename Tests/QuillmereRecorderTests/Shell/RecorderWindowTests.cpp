/*
 * Checks that the recorder's sidebar, page title and page view follow the model's optional page,
 * and that picking a row changes that page in turn. The first two tests pin down the functions
 * that map a page to its raw value, title and symbol, and the window tests then take their
 * expected values from those functions. A window test calls make() on its WindowFixture first,
 * because the context that RecorderWindow needs exists only after that. Where a replaced view must
 * be gone, drain() runs first, since it delivers the deferred deletions.
 */
#include <QLabel>
#include <QListWidget>
#include <QPointer>

#include <gtest/gtest.h>

#include "QuillmereRecorder/Pages/MirrorView.hpp"
#include "QuillmereRecorder/Pages/NotificationsView.hpp"
#include "QuillmereRecorder/Pages/PairingView.hpp"
#include "QuillmereRecorder/Pages/RecordingView.hpp"
#include "QuillmereRecorder/Pages/SendFilesView.hpp"
#include "QuillmereRecorder/Shell/RecorderPageInfo.hpp"
#include "QuillmereRecorder/Shell/RecorderWindow.hpp"
#include "QuillmereRecorderTests/Shell/WindowFixture.hpp"

namespace quillmere::testing {
namespace {

TEST(RecorderPageInfoTests, PagesKeepTheirOrderRawValuesTitlesAndSymbols) {
    struct Case {
        RecorderPage page;
        const char* raw;
        const char* title;
        const char* symbol;
    };
    const Case cases[] = {
        {RecorderPage::recording, "recording", "録音", "waveform"},
        {RecorderPage::pairing, "pairing", "登録と送り先", "link"},
        {RecorderPage::sendFiles, "sendFiles", "ファイルを送る", "tray.and.arrow.up"},
        {RecorderPage::mirror, "mirror", "会話と AI 連携", "sparkles"},
        {RecorderPage::notifications, "notifications", "通知", "bell"},
    };
    const auto all = allCases<RecorderPage>();
    // This has to stop the test on a mismatch: the loop runs over all and uses the same index into
    // cases, so a longer list would read past the array's end.
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(all[i], c.page);
        EXPECT_EQ(toRaw(c.page), c.raw);
        EXPECT_EQ(fromRaw<RecorderPage>(c.raw), c.page);
        EXPECT_EQ(title(c.page), c.title);
        EXPECT_EQ(symbol(c.page), c.symbol);
    }
}

TEST(RecorderPageInfoTests, OnlyTheExactRawValuesNameAPage) {
    // Near misses: wrong case, stray spaces or a newline, an underscore, a displayed title and a
    // missing last letter. For example, "sendfiles" differs from the raw value "sendFiles" in one
    // capital and still names no page.
    const char* const texts[] = {"",           "Recording", "recording ",  " pairing",
                                 "send_files", "sendfiles", "SENDFILES",   "mirror\n",
                                 "通知",       "page",      "notification"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fromRaw<RecorderPage>(text), std::nullopt);
    }
}

TEST(RecorderWindowTests, TheSidebarListsThePagesWithTitlesAndSymbolsWithinItsWidths) {
    WindowFixture f;
    f.make();
    RecorderWindow window(*f.context);
    QListWidget* sidebar = window.sidebar();
    // Each row number indexes the page list below, so a wrong count ends the test here.
    ASSERT_EQ(sidebar->count(), 5);
    const auto all = allCases<RecorderPage>();
    for (int row = 0; row < sidebar->count(); ++row) {
        const RecorderPage page = all[static_cast<std::size_t>(row)];
        EXPECT_EQ(sidebar->item(row)->text().toStdString(), title(page));
        // Qt::UserRole carries the page's raw value and the role after it carries the symbol's
        // name, so a row can be traced to its page without its visible text.
        EXPECT_EQ(sidebar->item(row)->data(Qt::UserRole).toString().toStdString(), toRaw(page));
        EXPECT_EQ(sidebar->item(row)->data(Qt::UserRole + 1).toString().toStdString(),
                  symbol(page));
        EXPECT_FALSE(sidebar->item(row)->icon().isNull()) << toRaw(page);
    }
    EXPECT_EQ(sidebar->minimumWidth(), 170);
    EXPECT_EQ(sidebar->maximumWidth(), 240);
    EXPECT_EQ(sidebar->sizeHint().width(), 190);
    EXPECT_EQ(window.sizeHint().height(), 400);
}

TEST(RecorderWindowTests, ANewModelShowsTheRecordingPage) {
    WindowFixture f;
    f.make();
    RecorderWindow window(*f.context);
    // The window is read straight after construction with no further drain(), so the constructor
    // itself has to set the row, the title and the view.
    EXPECT_EQ(window.sidebar()->currentRow(), 0);
    EXPECT_EQ(window.shownPage(), RecorderPage::recording);
    EXPECT_EQ(window.pageTitle()->text().toStdString(), "録音");
    EXPECT_NE(qobject_cast<RecordingView*>(window.pageView()), nullptr);
}

TEST(RecorderWindowTests, TheModelsPageSelectsTheRowAndMakesItsView) {
    WindowFixture f;
    RecorderModel& model = f.make();
    RecorderWindow window(*f.context);
    struct Case {
        RecorderPage page;
        int row;
        std::function<bool(QWidget*)> isView;
    };
    // Recording comes last because a new model already shows it. In this order every step is a
    // real page change, so there is always an earlier view to replace.
    const Case cases[] = {
        {RecorderPage::pairing, 1, [](QWidget* w) { return dynamic_cast<PairingView*>(w); }},
        {RecorderPage::sendFiles, 2, [](QWidget* w) { return dynamic_cast<SendFilesView*>(w); }},
        {RecorderPage::mirror, 3, [](QWidget* w) { return dynamic_cast<MirrorView*>(w); }},
        {RecorderPage::notifications, 4,
         [](QWidget* w) { return dynamic_cast<NotificationsView*>(w); }},
        {RecorderPage::recording, 0, [](QWidget* w) { return dynamic_cast<RecordingView*>(w); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toRaw(c.page)));
        // QPointer turns null when its widget is destroyed, so the old view can be checked after
        // drain() without touching freed memory.
        QPointer<QWidget> before = window.pageView();
        model.setPage(c.page);
        f.drain();
        EXPECT_EQ(window.sidebar()->currentRow(), c.row);
        EXPECT_EQ(window.shownPage(), c.page);
        EXPECT_EQ(window.pageTitle()->text().toStdString(), title(c.page));
        EXPECT_TRUE(c.isView(window.pageView()));
        // The page shown before is gone, not kept aside.
        EXPECT_TRUE(before.isNull());
    }
}

TEST(RecorderWindowTests, PickingARowWritesTheModelsPage) {
    WindowFixture f;
    RecorderModel& model = f.make();
    RecorderWindow window(*f.context);
    int changes = 0;
    QObject::connect(&model, &RecorderModel::pageChanged, [&] { ++changes; });
    const auto all = allCases<RecorderPage>();
    // The sidebar starts on row 0 and no row here equals the one before it, so each of the five
    // picks is a change.
    for (int row : {3, 1, 4, 2, 0}) {
        window.sidebar()->setCurrentRow(row);
        f.drain();
        EXPECT_EQ(model.page(), all[static_cast<std::size_t>(row)]);
        EXPECT_EQ(window.shownPage(), all[static_cast<std::size_t>(row)]);
    }
    // Five picks give exactly five signals: the sidebar's update after a model change must not
    // come back as another page change.
    EXPECT_EQ(changes, 5);
}

TEST(RecorderWindowTests, EachVisitMakesTheViewAfresh) {
    WindowFixture f;
    RecorderModel& model = f.make();
    RecorderWindow window(*f.context);
    model.setPage(RecorderPage::mirror);
    QPointer<QWidget> first = window.pageView();
    // Leaving the mirror page and returning happens before a single drain(), so the second visit
    // must build a new view even though the first one's deletion may still be waiting.
    model.setPage(RecorderPage::recording);
    model.setPage(RecorderPage::mirror);
    f.drain();
    EXPECT_TRUE(first.isNull());
    EXPECT_NE(dynamic_cast<MirrorView*>(window.pageView()), nullptr);
}

TEST(RecorderWindowTests, NoPageSelectsNoRowAndShowsTheRecordingPage) {
    WindowFixture f;
    RecorderModel& model = f.make();
    // The page is set before the window exists, so row 4 below shows that construction reads the
    // model instead of starting at the first row.
    model.setPage(RecorderPage::notifications);
    RecorderWindow window(*f.context);
    EXPECT_EQ(window.sidebar()->currentRow(), 4);

    model.setPage(std::nullopt);
    f.drain();
    EXPECT_EQ(window.sidebar()->currentRow(), -1);
    // Qt keeps the current row and the selection apart, so both are checked.
    EXPECT_TRUE(window.sidebar()->selectedItems().isEmpty());
    EXPECT_EQ(window.shownPage(), RecorderPage::recording);
    EXPECT_EQ(window.pageTitle()->text().toStdString(), "録音");
    EXPECT_NE(dynamic_cast<RecordingView*>(window.pageView()), nullptr);
    // Recording is only what the window shows for no page; it must not be written back to the
    // model.
    EXPECT_EQ(model.page(), std::nullopt);
}

TEST(RecorderWindowTests, AReopenedWindowShowsThePageChosenLast) {
    WindowFixture f;
    RecorderModel& model = f.make();
    {
        RecorderWindow window(*f.context);
        // The choice has to reach the model before this scope destroys the window, because the
        // model is all that the second window shares with the first. Row 2 is sendFiles.
        window.sidebar()->setCurrentRow(2);
    }
    RecorderWindow again(*f.context);
    EXPECT_EQ(model.page(), RecorderPage::sendFiles);
    EXPECT_EQ(again.sidebar()->currentRow(), 2);
    EXPECT_NE(dynamic_cast<SendFilesView*>(again.pageView()), nullptr);
}

}  // namespace
}  // namespace quillmere::testing
