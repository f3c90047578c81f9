// Every window of the recorder and every page of its main window, at the least and the usual
// size: no visible text is cut off at any edge (inside scrolling areas too), no control is
// squeezed below what it needs, no two visible controls lie over each other. The 会話 window is
// checked with a mirrored conversation shown, with the summary panel closed and open, and with a
// long notice set after it was shown; the send-files page lists files the library did not take,
// with long names. With QUILLMERE_PNG_DIR set, a picture of each is written there.

#include <QApplication>
#include <QListWidget>
#include <QSettings>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereRecorder/Shell/RecorderApp.hpp"
#include "QuillmereRecorder/Shell/RecorderWindow.hpp"
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "QuillmereUI/Browser/ConversationBrowser.hpp"
#include "QuillmereUI/Desktop/UserDefaults.hpp"
#include "QuillmereUI/Desktop/WindowRegistry.hpp"
#include "QuillmereUI/Views/BrowserWindow.hpp"
#include "QuillmereUI/Views/SummaryPanel.hpp"
#include "QuillmereUITests/Support/LayoutCheck.hpp"
#include "Support/FakeTrayWatch.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

/// Checks `window` at its least size and at `usual`, at the top and scrolled to the end.
void expectFits(QWidget& window, QSize usual, const std::string& name) {
    const QStringList faults = testing::faultsAtEverySize(window, usual, "recorder-" + name);
    EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
}

/// A mirrored conversation with a long title, a source with "&", speakers, a summary, minutes
/// and lines short and long of two engines, neither with minutes of its own, so that the
/// summary panel shows its engine picker (its audio stays with the library).
std::int64_t addMirroredConversation(Store& store) {
    testing::ConversationRow row;
    row.title = "来期の予算と採用計画についての営業部と開発部の合同打ち合わせ（第三回）";
    row.source = "営業部 & 開発部の会議室のマイク";
    row.kind = ConversationKind::meeting;
    row.duration = 3725;
    row.summary =
        "来期の予算配分と採用の優先順位を話し合い、開発部の増員を二名とすることで合意した。";
    row.minutes = "# 合同打ち合わせ\n- (0:05) 来期の予算は前年並み\n- (12:40) 開発部の増員は二名";
    const std::int64_t id = testing::addConversation(store, row);
    for (int i = 0; i < 30; ++i)
        testing::addLine(store, id, "whisper", i * 20.0, i * 20.0 + 15,
                         i % 2
                             ? "はい"
                             : "開発部としては、いまの人数では来期の計画をこなせないので、最低でも"
                               "二名、できれば三名の増員をお願いしたいと考えています。",
                         i % 3 ? "佐藤" : "鈴木");
    for (int i = 0; i < 5; ++i)
        testing::addLine(store, id, "apple", i * 20.0, i * 20.0 + 15, "はい");
    return id;
}

std::string longNotice() {
    std::string notice = "3件を送れませんでした: ";
    for (int i = 0; i < 12; ++i)
        notice +=
            " / 読めない音声です: 営業部と開発部の定例会議の録音-" + std::to_string(i) + ".m4a";
    return notice;
}

/// What the library says it did not take of the files sent: long names, both outcomes.
std::vector<BoxHTTP::NotTaken> longFilesNotTaken() {
    using Outcome = BoxHTTP::NotTaken::Outcome;
    std::vector<BoxHTTP::NotTaken> files;
    for (int i = 0; i < 6; ++i)
        files.push_back({"upload-" + std::to_string(i) + ".qmenv",
                         "営業部と開発部の定例会議の録音_第" + std::to_string(i) +
                             "回_ボイスレコーダーから書き出したもの.m4a",
                         i % 2 ? Outcome::duplicate : Outcome::refused,
                         i % 2 ? std::nullopt
                               : std::optional<std::string>(
                                     "壊れているか、音声のファイルではありません"),
                         Date(1'699'999'000 + i)});
    return files;
}

TEST(RecorderLayoutFitTests, EveryWindowAndPageFits) {
    testing::RecorderModelHarness harness;
    harness.settings["recorder_consent"] = "1";
    harness.shapeStatus = [](Sender::Status& status) { status.notTaken = longFilesNotTaken(); };
    testing::TempDir dir;
    UserDefaults defaults(std::make_unique<QSettings>(
        QString::fromStdString((dir / "defaults.ini").string()), QSettings::IniFormat));
    static quillmere::testing::FakeTrayWatch noTray;
    RecorderApp::Options options;
    options.environment = harness.environment();
    options.defaults = &defaults;
    options.trayWatch = &noTray;
    options.menu = false;
    options.installed = [] { return false; };
    options.openURL = [](const QString&) { return true; };
    options.quit = [] {};
    auto app = std::make_unique<RecorderApp>(std::move(options));
    app->model().tick();
    harness.main->pump();
    const std::int64_t conversation = addMirroredConversation(*app->model().sender()->store);
    for (const char* id : {"welcome", "main", "report", "feature", "conversations"}) {
        QWidget* window = app->windows().open(id);
        if (!window)
            continue;  // a window this build does not have
        harness.main->pump();
        QApplication::processEvents();
        if (auto* main = dynamic_cast<RecorderWindow*>(window)) {
            const QSize usual = window->size();
            for (int row = 0; row < main->sidebar()->count(); ++row) {
                main->sidebar()->setCurrentRow(row);
                harness.main->pump();
                expectFits(*window, usual, std::string(id) + "-" + std::to_string(row));
            }
        } else if (auto* browserView = dynamic_cast<ConversationBrowserView*>(window)) {
            const QSize usual = window->size();
            ConversationBrowser& browser = app->model().browser();
            expectFits(*window, usual, "conversations-empty");
            browser.setSelection(conversation);
            for (const bool panel : {false, true}) {
                SCOPED_TRACE(panel ? "panel open" : "panel closed");
                const std::string state = panel ? "conversations-panel" : "conversations";
                defaults.setBool(SummaryPanel::shownKey, panel);
                harness.main->pump();
                QApplication::processEvents();
                ASSERT_NE(browserView->detail(), nullptr);
                if (panel) {
                    ASSERT_NE(browserView->summary(), nullptr);
                    EXPECT_NE(browserView->summary()->enginePicker(), nullptr);
                }
                expectFits(*window, usual, state);
                browser.setNotice(longNotice());
                harness.main->pump();
                expectFits(*window, usual, state + "-notice");
                EXPECT_TRUE(browserView->notice()->isVisible());
                browser.setNotice(std::nullopt);
                harness.main->pump();
            }
        } else {
            expectFits(*window, window->size(), id);
        }
        window->close();
    }
    app.reset();
    QApplication::processEvents();
}

}  // namespace
}  // namespace quillmere
