// Every window of the main application, every settings page and the first-run guide, at the
// least and the usual size: no visible label lacks room for its text, no two visible controls
// lie over each other. With QUILLMERE_PNG_DIR set, a picture of each is written there.

#include <QApplication>
#include <QAbstractScrollArea>
#include <QDialog>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "QuillmereApp/Settings/SettingsPages.hpp"
#include "QuillmereApp/Settings/SettingsWindow.hpp"
#include "QuillmereApp/Views/ContentView.hpp"
#include "QuillmereApp/Views/ImportView.hpp"
#include "QuillmereAppTests/Shell/ShellFixture.hpp"
#include "QuillmereCore/Store.hpp"
#include "QuillmereUI/Browser/ConversationBrowser.hpp"
#include "QuillmereUI/Views/BrowserWindow.hpp"
#include "QuillmereUITests/Support/LayoutCheck.hpp"

namespace quillmere::testing {
namespace {

std::filesystem::path pictureFor(const std::string& name) {
    const char* folder = std::getenv("QUILLMERE_PNG_DIR");
    if (!folder || !*folder)
        return {};
    std::filesystem::create_directories(folder);
    return std::filesystem::path(folder) / (name + ".png");
}

/// Checks `window` at its least size and at `usual`.
void expectFits(QWidget& window, QSize usual, const std::string& name) {
    const QSize least = window.minimumSize().expandedTo(window.minimumSizeHint());
    struct Size {
        const char* label;
        QSize size;
    };
    for (const Size s : {Size{"least", least}, Size{"usual", usual.expandedTo(least)}}) {
        SCOPED_TRACE(name + " " + s.label);
        const QStringList faults = faultsAt(window, s.size, pictureFor(name + "-" + s.label));
        EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
        // What lies below the fold, scrolled to.
        bool scrolls = false;
        for (auto* area : window.findChildren<QAbstractScrollArea*>())
            if (area->isVisible() && area->verticalScrollBar()->maximum() > 0) {
                area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
                scrolls = true;
            }
        if (!scrolls)
            continue;
        const QStringList below = layoutFaults(window);
        EXPECT_TRUE(below.isEmpty()) << below.join("\n").toStdString();
        if (const auto png = pictureFor(name + "-" + s.label + "-end"); !png.empty())
            window.grab().save(QString::fromStdString(png.string()));
        for (auto* area : window.findChildren<QAbstractScrollArea*>())
            area->verticalScrollBar()->setValue(0);
    }
}

struct AppWindows : ShellFixture {
    AppWindows() {
        options.hooks.settingsWindow = [](AppModel& m) { return new SettingsWindow(m); };
        options.hooks.importWindow = [](AppModel& m) { return new ImportView(m); };
    }
};

TEST(LayoutFitTests, EveryWindowOfTheApplicationFits) {
    AppWindows shell;
    auto& app = shell.make();
    for (const char* id : {"main", "import", "report", "feature", "trash", "about"}) {
        QWidget* window = app.windows().open(id);
        ASSERT_NE(window, nullptr) << id;
        shell.settle();
        expectFits(*window, window->size(), std::string("app-") + id);
        window->close();
    }
}

TEST(LayoutFitTests, EverySettingsPageFits) {
    AppWindows shell;
    // A device that sees the conversations shows every row of the devices page.
    Store& store = shell.model.library.store();
    store.saveDevice("00000000000000aa", "書斎のノートパソコン", "mac", "a2V5",
                     Device::Status::approved);
    store.setMirror("00000000000000aa", true);
    store.setDeviceAccess("00000000000000aa", true, false);
    store.noteDeviceError("00000000000000aa", "受け取れませんでした: 鍵が合いません");
    AppSettings settings = store.loadSettings();
    settings.receiveEnabled = true;
    store.saveSettings(settings);
    auto& app = shell.make();
    auto* window = qobject_cast<SettingsWindow*>(app.windows().open("settings"));
    ASSERT_NE(window, nullptr);
    shell.settle();
    const QSize usual = window->size();
    for (int row = 0; row < window->sidebar()->count(); ++row) {
        window->sidebar()->setCurrentRow(row);
        shell.settle();
        expectFits(*window, usual, "settings-" + std::string(toRaw(window->shownPage())));
    }
}

TEST(LayoutFitTests, TheImportWindowsLongNoticeScrollsWithinTheWindow) {
    AppWindows shell;
    auto& app = shell.make();
    QWidget* window = app.windows().open("import");
    ASSERT_NE(window, nullptr);
    shell.settle();
    auto* view = dynamic_cast<ImportView*>(window);
    ASSERT_NE(view, nullptr);
    std::string notice = "1件を取り込みました。46件は取り込めませんでした: ディスクがいっぱいです（3件）";
    for (int i = 0; i < 40; ++i)
        notice += " / 取り込み済みです: 会議の録音-" + std::to_string(i) + ".m4a";
    notice += " / 読めない音声です（3件）";
    app.model().browser().setNotice(notice);
    for (const QSize size : {window->minimumSize().expandedTo(window->minimumSizeHint()),
                             window->size()}) {
        SCOPED_TRACE(size.height());
        window->resize(size);
        shell.settle();
        NoticeBanner& banner = *view->notice();
        ASSERT_TRUE(banner.isVisible());
        EXPECT_TRUE(window->rect().contains(banner.geometry())) << banner.geometry().top();
        EXPECT_EQ(banner.text()->text().toStdString(), notice);  // every count kept
        EXPECT_GT(banner.textArea()->verticalScrollBar()->maximum(), 0);  // it scrolls
        EXPECT_TRUE(layoutFaults(*window).isEmpty()) << layoutFaults(*window).join("\n").toStdString();
    }
}

TEST(LayoutFitTests, TheFirstRunGuideFits) {
    AppWindows shell;
    shell.defaults.remove("onboarded");
    auto& app = shell.make();
    app.windows().open("main");
    shell.settle();
    QDialog* sheet = nullptr;
    for (QWidget* window : app.windows().windows())
        if (auto* view = qobject_cast<ContentView*>(window))
            sheet = view->onboardingSheet();
    ASSERT_NE(sheet, nullptr);
    expectFits(*sheet, sheet->size(), "onboarding");
}

}  // namespace
}  // namespace quillmere::testing
