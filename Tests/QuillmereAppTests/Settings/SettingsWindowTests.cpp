/*
 * Checks the settings window's frame: its sidebar, its title and which page it shows for the
 * model's selection. Most tests hand the window fake label pages from countingPages(), so that the
 * making of a page can be counted and its text changed; the last one opens the built-in pages
 * instead. Control runs both ways: a sidebar row sets the model's settingsPage(), and a change in
 * the model moves the window. The model is made before the window and outlives it, which is how a
 * choice survives closing.
 */
#include <QLabel>
#include <QListWidget>

#include <gtest/gtest.h>

#include "QuillmereApp/Settings/SettingsPages.hpp"
#include "QuillmereApp/Settings/SettingsWindow.hpp"
#include "QuillmereAppTests/Settings/SettingsFixtures.hpp"

namespace quillmere::testing {
namespace {

/// Pages that count how often they are made and keep a text the test can change.
SettingsPageFactories countingPages(std::map<SettingsPage, int>& made) {
    SettingsPageFactories pages;
    for (SettingsPage page : allSettingsPages()) {
        // The factory keeps a reference to the caller's map, so the map must outlive the window
        // that calls it. The label is given the window's parent widget, which then owns it.
        pages[page] = [&made, page](AppModel&, QWidget* parent) -> QWidget* {
            ++made[page];
            auto* view = new QLabel(QString::fromUtf8(title(page).data()), parent);
            view->setObjectName("fake");
            return view;
        };
    }
    return pages;
}

// The row texts from top to bottom, for comparison with a whole expected list in one step.
std::vector<std::string> rows(const QListWidget& list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list.count(); ++i)
        texts.push_back(list.item(i)->text().toStdString());
    return texts;
}

TEST(SettingsWindowTests, TheSidebarListsTheEightPagesInOrderWithTheirSymbols) {
    SettingsFixture f;
    auto& model = f.make();
    std::map<SettingsPage, int> made;
    SettingsWindow window(model, countingPages(made));
    EXPECT_EQ(rows(*window.sidebar()),
              (std::vector<std::string>{"一般", "録音", "文字起こし", "取り込み", "話者",
                                        "保存と安全", "ほかの機器", "AI 連携"}));
    // The symbol names travel with the rows as item data under Qt::UserRole + 1, apart from the
    // visible text.
    std::vector<std::string> symbols;
    for (int i = 0; i < window.sidebar()->count(); ++i)
        symbols.push_back(
            window.sidebar()->item(i)->data(Qt::UserRole + 1).toString().toStdString());
    EXPECT_EQ(symbols,
              (std::vector<std::string>{"gearshape", "mic", "waveform", "square.and.arrow.down",
                                        "person.2.wave.2", "externaldrive",
                                        "laptopcomputer.and.arrow.down", "sparkles"}));
    EXPECT_EQ(window.windowTitle().toStdString(), "設定");
    EXPECT_GE(window.minimumWidth(), 820);
    EXPECT_GE(window.minimumHeight(), 560);
}

TEST(SettingsWindowTests, APageWithoutFactoryIsLeftOutAndItsSelectionShowsGeneral) {
    SettingsFixture f;
    auto& model = f.make();
    std::map<SettingsPage, int> made;
    auto pages = countingPages(made);
    pages.erase(SettingsPage::importing);
    pages.erase(SettingsPage::speakers);
    pages.erase(SettingsPage::devices);
    // The selection is set before the window exists and names a page that has no factory, so the
    // window has to fall back while it is being built.
    model.setSettingsPage(SettingsPage::devices);
    SettingsWindow window(model, pages);
    EXPECT_EQ(rows(*window.sidebar()),
              (std::vector<std::string>{"一般", "録音", "文字起こし", "保存と安全", "AI 連携"}));
    EXPECT_EQ(window.shownPage(), SettingsPage::general);
    EXPECT_EQ(window.pageTitle()->text().toStdString(), "一般");
    // The fallback changes what is shown but marks no row: General is visible while the sidebar
    // has no current row.
    EXPECT_EQ(window.sidebar()->currentRow(), -1);
}

TEST(SettingsWindowTests, FirstOpeningAndAnEmptySelectionShowTheGeneralPage) {
    SettingsFixture f;
    auto& model = f.make();
    std::map<SettingsPage, int> made;
    SettingsWindow window(model, countingPages(made));
    EXPECT_EQ(model.settingsPage(), SettingsPage::general);
    EXPECT_EQ(window.sidebar()->currentRow(), 0);
    EXPECT_EQ(window.pageTitle()->text().toStdString(), "一般");

    // Clearing the selection also shows General, but unlike the first opening, where row 0 is
    // current, it leaves no row marked.
    model.setSettingsPage(std::nullopt);
    EXPECT_EQ(window.shownPage(), SettingsPage::general);
    EXPECT_EQ(window.pageTitle()->text().toStdString(), "一般");
    EXPECT_EQ(window.sidebar()->currentRow(), -1);
    // An assertion rather than an expectation, because the next line dereferences the view.
    ASSERT_NE(window.pageView(), nullptr);
    EXPECT_EQ(static_cast<QLabel*>(window.pageView())->text().toStdString(), "一般");
}

TEST(SettingsWindowTests, ClickingARowSelectsItsPageAndEveryShowingMakesThePageAnew) {
    SettingsFixture f;
    auto& model = f.make();
    std::map<SettingsPage, int> made;
    SettingsWindow window(model, countingPages(made));
    // Rows count from 0 in sidebar order, so row 6 is ほかの機器.
    window.sidebar()->setCurrentRow(6);
    EXPECT_EQ(model.settingsPage(), SettingsPage::devices);
    EXPECT_EQ(window.pageTitle()->text().toStdString(), "ほかの機器");

    // A page's own state dies with it: showing it again makes a new one.
    auto* first = static_cast<QLabel*>(window.pageView());
    // The edited text marks this one view. After the row changes the pointer must not be used
    // again; the view is fetched anew below.
    first->setText("edited");
    window.sidebar()->setCurrentRow(0);
    window.sidebar()->setCurrentRow(6);
    // One making for the first visit to row 6 and one for the return.
    EXPECT_EQ(made[SettingsPage::devices], 2);
    EXPECT_EQ(static_cast<QLabel*>(window.pageView())->text().toStdString(), "ほかの機器");
}

TEST(SettingsWindowTests, ReopeningTheWindowShowsThePageChosenLast) {
    SettingsFixture f;
    auto& model = f.make();
    std::map<SettingsPage, int> made;
    {
        SettingsWindow window(model, countingPages(made));
        // The window is destroyed at the end of this block, so the model is the only thing left
        // that can carry the choice to the next window.
        window.sidebar()->setCurrentRow(6);
    }
    SettingsWindow again(model, countingPages(made));
    EXPECT_EQ(again.shownPage(), SettingsPage::devices);
    EXPECT_EQ(again.sidebar()->currentRow(), 6);
    EXPECT_EQ(again.pageTitle()->text().toStdString(), "ほかの機器");
}

TEST(SettingsWindowTests, PageNamesReadOnlyTheirExactRawValues) {
    for (SettingsPage page : allSettingsPages())
        EXPECT_EQ(settingsPageFromRaw(toRaw(page)), page);
    // Near misses: empty, wrong case, a trailing space, and words that are no page's raw value.
    // Each must give nullopt rather than a default page.
    for (const char* text : {"", "General", "general ", "settings", "AI"})
        EXPECT_EQ(settingsPageFromRaw(text), std::nullopt) << text;
}

TEST(SettingsWindowTests, TheBuiltInPagesAreEveryPageInSidebarOrder) {
    SettingsFixture f;
    auto& model = f.make();
    SettingsWindow window(model, SettingsWindow::builtInPages(f.services));
    EXPECT_EQ(rows(*window.sidebar()),
              (std::vector<std::string>{"一般", "録音", "文字起こし", "取り込み", "話者",
                                        "保存と安全", "ほかの機器", "AI 連携"}));
    for (int row = 0; row < window.sidebar()->count(); ++row) {
        window.sidebar()->setCurrentRow(row);
        // Runs the work each page puts off while that page is still the one shown.
        f.drain();
        EXPECT_NE(window.pageView(), nullptr) << row;
    }
}

}  // namespace
}  // namespace quillmere::testing
