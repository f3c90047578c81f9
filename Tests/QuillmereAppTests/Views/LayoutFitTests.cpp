// Every window of the main application, every settings page and the first-run guide, at the
// least and the usual size: no visible text is cut off at any edge (inside scrolling areas too),
// no control is squeezed below what it needs, no two visible controls lie over each other, no
// wrapped text stands narrower than a word or eight characters, every slider keeps a track to
// drag along and every combo box shows its text whole. The browser window is checked with a
// conversation of two engines and one of one engine with speakers, with the summary panel
// closed and open, and with a long notice set after it was shown; About with the build's whole
// component list. With QUILLMERE_PNG_DIR set, a picture of each is
// written there.

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QToolButton>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereApp/Settings/SettingsPages.hpp"
#include "QuillmereApp/Settings/SettingsWindow.hpp"
#include "QuillmereApp/Views/AboutView.hpp"
#include "QuillmereApp/Views/ContentView.hpp"
#include "QuillmereApp/Views/ImportView.hpp"
#include "QuillmereApp/Views/NameVoicesSheet.hpp"
#include "QuillmereApp/Views/ProcessingBar.hpp"
#include "QuillmereAppTests/Shell/ShellFixture.hpp"
#include "QuillmereCore/Speakers/SpeakerRecords.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Language/LocalLanguageModel.hpp"
#include "QuillmerePipeline/Language/OnDeviceSummarizer.hpp"
#include "QuillmerePipeline/Pipeline/PipelineEvent.hpp"
#include "QuillmereUI/Browser/ConversationBrowser.hpp"
#include "QuillmereUI/Views/BrowserWindow.hpp"
#include "QuillmereUI/Views/ConversationDetailView.hpp"
#include "QuillmereUI/Views/PlayerViews.hpp"
#include "QuillmereUI/Views/SummaryPanel.hpp"
#include "QuillmereUI/Views/TranscriptView.hpp"
#include "QuillmereUITests/Support/LayoutCheck.hpp"
#include "Support/LibraryRows.hpp"

namespace quillmere::testing {
namespace {

/// The notice line is as tall as its wrapped text and its margins, not a box with room to spare.
void expectNoticeAsTallAsItsText(QWidget& window) {
    auto* banner = window.findChild<QFrame*>("notice");
    ASSERT_NE(banner, nullptr);
    ASSERT_TRUE(banner->isVisible());
    QLabel* text = nullptr;
    for (auto* label : banner->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            text = label;
    ASSERT_NE(text, nullptr);
    const QRect needed = text->fontMetrics().boundingRect(
        QRect(0, 0, std::max(1, text->width()), 1 << 20), Qt::TextWordWrap, text->text());
    // Its margins (10 above and below) and a little for the frame and the close button.
    EXPECT_LE(banner->height(), needed.height() + 40)
        << "banner " << banner->width() << "x" << banner->height() << ", text " << text->width()
        << "x" << text->height() << " needs " << needed.height();
}

/// Checks `window` at its least size and at `usual`, at the top and scrolled to the end.
void expectFits(QWidget& window, QSize usual, const std::string& name) {
    const QStringList faults = faultsAtEverySize(window, usual, name);
    EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
}

/// A notice that takes several lines at any width: failures counted by reason, with the names.
std::string longNotice() {
    std::string notice =
        "1件を取り込みました。12件は取り込めませんでした: ディスクがいっぱいです（3件）";
    for (int i = 0; i < 12; ++i)
        notice +=
            " / 読めない音声です: 営業部と開発部の定例会議の録音-" + std::to_string(i) + ".m4a";
    return notice;
}

/// A conversation with everything its detail and summary can show: a long title, a source name
/// with "&", two engines, speakers, a failure line, lines short and long, a summary and minutes.
std::int64_t addFullConversation(Store& store) {
    ConversationRow row;
    row.title = "来期の予算と採用計画についての営業部と開発部の合同打ち合わせ（第三回）";
    row.source = "営業部 & 開発部の会議室のマイク";
    row.kind = ConversationKind::meeting;
    row.duration = 3725;
    row.summary =
        "来期の予算配分と採用の優先順位を話し合い、開発部の増員を二名とすることで合意した。";
    row.minutes =
        "# 合同打ち合わせ\n## 予算\n- (0:05) 来期の予算は前年並み\n- (12:40) "
        "開発部の増員は二名\n## 採用\n- (31:02) 募集は来月から始める\n次回は来月の第二週。";
    const std::int64_t id = addConversation(store, row);
    const std::vector<std::string> texts = {
        "はい",
        "それでは始めます。",
        "来期の予算について、まず営業部から前年の実績と今年の見込みを説明してもらえますか。数字は"
        "お手元の資料の三ページ目にまとめてありますので、そちらを見ながら聞いてください。",
        "OK",
        "開発部としては、いまの人数では来期の計画をこなせないので、最低でも二名、できれば三名の"
        "増員をお願いしたいと考えています。理由は三つあって、一つ目は保守の仕事が年々増えている"
        "こと、二つ目は新しい製品の立ち上げ、三つ目は教育にかかる時間です。",
    };
    for (int i = 0; i < 40; ++i) {
        const auto& text = texts[static_cast<std::size_t>(i) % texts.size()];
        const std::string speaker = i % 3 == 0 ? "佐藤" : (i % 3 == 1 ? "鈴木" : "話者3");
        addLine(store, id, "whisper", i * 20.0, i * 20.0 + 15, text, speaker);
        if (i < 5)
            addLine(store, id, "system", i * 20.0, i * 20.0 + 15, text);
    }
    return id;
}

/// The common case: one engine, three speakers (the speaker bar's pickers), a long title and a
/// long transcript. Without a second engine's picker the facts line is narrow, so the detail
/// column's least width is the title line's and the player bar's own.
std::int64_t addOneEngineConversation(Store& store) {
    ConversationRow row;
    row.title = "新しい製品の立ち上げに向けた営業部と開発部と品質保証部の週次の進み具合の確認";
    row.source = "会議室のマイク";
    row.kind = ConversationKind::meeting;
    row.duration = 3725;
    row.summary = "立ち上げの日程を一週間遅らせ、品質保証部の試験を先に終えることで合意した。";
    const std::int64_t id = addConversation(store, row);
    for (int i = 0; i < 60; ++i)
        addLine(store, id, "whisper", i * 20.0, i * 20.0 + 15,
                i % 2 ? "はい、わかりました"
                      : "試験の項目が先週より三割ほど増えているので、いまの人数のままでは予定の日"
                        "までに終わらないかもしれません。優先順位をつけて、先に出荷に関わるもの"
                        "から進めます。");
    std::vector<DiarizedSpeaker> speakers;
    for (int s = 0; s < 3; ++s) {
        DiarizedSpeaker speaker;
        speaker.label = "S" + std::to_string(s + 1);
        for (int i = s; i < 60; i += 3)
            speaker.turns.push_back({i * 20.0, i * 20.0 + 15});
        speakers.push_back(std::move(speaker));
    }
    store.saveSpeakers(id, speakers, Date(1'765'000'100));
    return id;
}

/// Every transcript row in view has the height its text needs at the width it has now.
void expectRowsMeasuredAtTheirWidth(QWidget& window, const std::string& when) {
    QApplication::processEvents();
    // The transcript view has no meta-object of its own: found among the scroll areas.
    for (auto* area : window.findChildren<QAbstractScrollArea*>()) {
        auto* transcript = dynamic_cast<TranscriptView*>(area);
        if (!transcript || !transcript->isVisible())
            continue;
        ASSERT_FALSE(transcript->rows().empty()) << when;
        for (SegmentRow* row : transcript->rows())
            EXPECT_EQ(row->height(), row->heightForWidth(row->width()))
                << when << ": \"" << row->segment().text.substr(0, 30) << "\"";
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

// About, as the menu opens it, with the notices of every library this build links: its own
// size, and every row whole, also with a licence text opened.
TEST(LayoutFitTests, AboutKeepsItsSizeAndShowsEveryComponentWhole) {
    AppWindows shell;
    auto& app = shell.make();
    auto* about = dynamic_cast<AboutView*>(app.windows().open("about"));
    ASSERT_NE(about, nullptr);
    shell.settle();
    ASSERT_GT(about->notices().size(), 10u) << "the build's notices are not beside the program";
    const QSize size(AboutView::width, AboutView::height);
    EXPECT_EQ(about->size(), size);
    expectFits(*about, size, "app-about-notices");
    for (const auto& area : scrollAreasOf(*about))
        EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0) << "the list scrolls sideways";
    // The last notice's text opened: the row grows, the list scrolls, the window stays.
    const auto toggles = about->findChildren<QToolButton*>();
    ASSERT_FALSE(toggles.isEmpty());
    toggles.back()->click();
    shell.settle();
    EXPECT_EQ(about->size(), size);
    expectFits(*about, size, "app-about-opened");
}

/// The browser window with a conversation shown, at its least and usual sizes, with the summary
/// panel closed and open, and with a long notice set after the window was shown.
void expectTheBrowserFits(ShellFixture& shell, QWidget& window, const std::string& name) {
    const QSize usual(1200, 760);
    ConversationBrowser& browser = shell.app->model().browser();
    for (const bool panel : {false, true}) {
        SCOPED_TRACE(panel ? "panel open" : "panel closed");
        const std::string state = name + (panel ? "-panel" : "");
        shell.defaults.setBool(SummaryPanel::shownKey, panel);
        shell.settle();
        browser.setNotice(std::nullopt);
        shell.settle();
        expectFits(window, usual, state);
        // The detail keeps every control it has beside the open panel.
        auto* content = dynamic_cast<ContentView*>(&window);
        ASSERT_NE(content, nullptr);
        ASSERT_NE(content->browserView()->detail(), nullptr);
        EXPECT_EQ(content->browserView()->summary()->isVisibleTo(&window), panel);

        // Rows measured at the narrow width are measured again at the wide one, and back.
        window.resize(leastWindowSize(window));
        shell.settle();
        expectRowsMeasuredAtTheirWidth(window, state + " least");
        window.resize(usual);
        shell.settle();
        expectRowsMeasuredAtTheirWidth(window, state + " widened");

        // A notice set while the window is shown takes its own row and leaves the rest whole.
        browser.setNotice(longNotice());
        shell.settle();
        expectFits(window, usual, state + "-notice");
        NoticeBanner& banner = *content->browserView()->notice();
        EXPECT_TRUE(banner.isVisible());
        EXPECT_TRUE(
            window.rect().contains(QRect(banner.mapTo(&window, QPoint(0, 0)), banner.size())));
        browser.setNotice(std::nullopt);
        shell.settle();
    }
}

TEST(LayoutFitTests, TheBrowserWindowFitsWithAConversationShown) {
    AppWindows shell;
    const std::int64_t id = addFullConversation(shell.model.library.store());
    const std::int64_t plain = addOneEngineConversation(shell.model.library.store());
    auto& app = shell.make();
    QWidget* window = app.windows().open("main");
    ASSERT_NE(window, nullptr);
    shell.settle();
    // Nothing chosen yet: the empty detail and inspector.
    for (const bool panel : {false, true}) {
        shell.defaults.setBool(SummaryPanel::shownKey, panel);
        shell.settle();
        expectFits(*window, QSize(1200, 760), panel ? "browser-empty-panel" : "browser-empty");
    }
    app.model().browser().setSelection(plain);
    shell.settle();
    expectTheBrowserFits(shell, *window, "browser-one-engine");
    app.model().browser().setSelection(id);
    shell.settle();
    expectTheBrowserFits(shell, *window, "browser");
    // A source name longer than the filter column is shortened there, never scrolled sideways.
    auto* content = dynamic_cast<ContentView*>(window);
    ASSERT_NE(content, nullptr);
    for (auto* area : content->browserView()->sidebar()->findChildren<QAbstractScrollArea*>())
        EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
}

// The summary panel says why minutes cannot be made, as a library without a language model
// says it (with the path of the file to write the server into), beside the picker of two
// engines without minutes: at the least size with the panel open, every engine and the whole
// reason stand in the panel's width, and nothing there is reached only by scrolling sideways.
TEST(LayoutFitTests, TheSummaryPanelFitsItsEnginesAndItsReasonWithoutScrollingSideways) {
    AppWindows shell;
    Store& store = shell.model.library.store();
    ConversationRow row;
    row.title = "定例会";
    const std::int64_t id = addConversation(store, row);
    for (int i = 0; i < 4; ++i) {
        addLine(store, id, "whisper", i * 10.0, i * 10.0 + 8, "来期の予算は前年並みです");
        addLine(store, id, "apple", i * 10.0, i * 10.0 + 8, "来期の予算は前年並みです");
    }
    LocalLanguageModel model(shell.model.library.paths());
    const auto availability = OnDeviceSummarizer::availability(
        model, LocalLanguageModel::Settings::file(shell.model.library.paths()));
    ASSERT_FALSE(availability.available);
    shell.model.pipeline->minutesReason = availability.reason;
    auto& app = shell.make();
    QWidget* window = app.windows().open("main");
    ASSERT_NE(window, nullptr);
    shell.defaults.setBool(SummaryPanel::shownKey, true);
    app.model().browser().setSelection(id);
    shell.settle();
    auto* content = dynamic_cast<ContentView*>(window);
    ASSERT_NE(content, nullptr);
    SummaryPanel* panel = content->browserView()->summary();
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(panel->enginePicker(), nullptr);
    ASSERT_NE(panel->reasonLabel(), nullptr);
    EXPECT_NE(panel->reasonLabel()->text().indexOf("language-model.json"), -1);
    expectFits(*window, QSize(1200, 760), "browser-panel-reason");
    window->resize(leastWindowSize(*window));
    shell.settle();
    for (auto* area : panel->findChildren<QScrollArea*>())
        EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0) << "the panel scrolls sideways";
}

// The bar under the list in each state it can be in, at the window's least size with the panel
// open and closed: its text is shown whole beside its link, never under it.
TEST(LayoutFitTests, TheProcessingBarFitsInEachOfItsStates) {
    AppWindows shell;
    std::vector<std::int64_t> recordings;
    for (int i = 0; i < 14; ++i) {
        Store::NewRecording recording = shell.model.library.newRecording();
        recording.sha256 = "waiting-" + std::to_string(i);  // apart from the rows' own
        recordings.push_back(shell.model.library.addRecording(recording).recordingID);
    }
    for (int i = 0; i < 3; ++i)
        shell.model.library.store().setError(recordings.at(static_cast<std::size_t>(i)),
                                             "音声ファイルを読めませんでした");
    const std::int64_t id = addFullConversation(shell.model.library.store());
    auto& app = shell.make();
    QWidget* window = app.windows().open("main");
    ASSERT_NE(window, nullptr);
    app.model().browser().setSelection(id);
    shell.settle();
    auto* content = dynamic_cast<ContentView*>(window);
    ASSERT_NE(content, nullptr);
    ProcessingBar* bar = content->processingBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(recordings.size(), 14u);
    const std::int64_t running = recordings.back();
    for (const bool processing : {false, true}) {
        if (processing) {
            shell.model.pipeline->stream->yield(
                PipelineEvent::started(running, Stage::transcribe));
            ASSERT_TRUE(shell.model.main->pumpUntil([&] { return app.model().isProcessing(); }));
        }
        for (const bool panel : {false, true}) {
            const std::string state = std::string(processing ? "processing" : "failed") +
                                      (panel ? "-panel" : "");
            SCOPED_TRACE(state);
            shell.defaults.setBool(SummaryPanel::shownKey, panel);
            shell.settle();
            expectFits(*window, QSize(1200, 760), "processing-bar-" + state);
            window->resize(leastWindowSize(*window));
            shell.settle();
            EXPECT_EQ(bar->stateLabel()->text(), bar->stateLabel()->fullText());
            EXPECT_NE(bar->stateLabel()->fullText().indexOf(processing ? "残り" : "3件"), -1);
            QLabel* link = nullptr;
            for (QLabel* label : bar->findChildren<QLabel*>())
                if (label->text() == "取り込みと処理の状況")
                    link = label;
            ASSERT_NE(link, nullptr);
            const QRect text = bar->stateLabel()->geometry();
            EXPECT_LE(text.left() + bar->stateLabel()->fontMetrics().horizontalAdvance(
                                        bar->stateLabel()->fullText()),
                      link->geometry().left());
        }
    }
}

TEST(LayoutFitTests, TheBrowserWindowFitsOverAReadOnlyLibrary) {
    AppWindows shell;
    const std::int64_t id = addFullConversation(shell.model.library.store());
    shell.model.environment.openStore = [](const AppPaths&) -> std::shared_ptr<Store> {
        throw std::system_error(EROFS, std::generic_category(), "open");
    };
    shell.model.environment.openReadOnlyStore = [](const AppPaths& paths) {
        return std::make_shared<Store>(paths, true);
    };
    auto& app = shell.make();
    QWidget* window = app.windows().open("main");
    ASSERT_NE(window, nullptr);
    shell.settle();
    app.model().browser().setSelection(id);
    shell.settle();
    ASSERT_TRUE(app.model().browser().standingNotice().has_value());
    expectTheBrowserFits(shell, *window, "browser-read-only");
    // The lasting line stays once the passing notices are gone.
    auto* content = dynamic_cast<ContentView*>(window);
    ASSERT_NE(content, nullptr);
    EXPECT_TRUE(content->browserView()->notice()->isVisible());
    expectNoticeAsTallAsItsText(*window);
}

TEST(LayoutFitTests, TheBrowserWindowFitsWithAFailedDownloadSaid) {
    AppWindows shell;
    const std::int64_t id = addFullConversation(shell.model.library.store());
    shell.model.environment.models.download = [](const AppPaths&, const std::string&,
                                                 const std::function<void(double)>&) {
        throw std::runtime_error("インターネットに接続できません（相手の名前を引けません）");
    };
    auto& app = shell.make();
    QWidget* window = app.windows().open("main");
    ASSERT_NE(window, nullptr);
    shell.settle();
    app.model().browser().setSelection(id);
    shell.settle();
    app.model().downloadWhisper("small");
    shell.settle();
    const auto& notice = app.model().browser().notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_NE(notice->find("インターネットに接続できません"), std::string::npos) << *notice;
    const QStringList faults =
        faultsAt(*window, QSize(1200, 760), pictureFor("browser-download-failed"));
    EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
    expectNoticeAsTallAsItsText(*window);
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
    std::string notice =
        "1件を取り込みました。46件は取り込めませんでした: ディスクがいっぱいです（3件）";
    for (int i = 0; i < 40; ++i)
        notice += " / 取り込み済みです: 会議の録音-" + std::to_string(i) + ".m4a";
    notice += " / 読めない音声です（3件）";
    app.model().browser().setNotice(notice);
    for (const QSize size :
         {window->minimumSize().expandedTo(window->minimumSizeHint()), window->size()}) {
        SCOPED_TRACE(size.height());
        window->resize(size);
        shell.settle();
        NoticeBanner& banner = *view->notice();
        ASSERT_TRUE(banner.isVisible());
        EXPECT_TRUE(window->rect().contains(banner.geometry())) << banner.geometry().top();
        EXPECT_EQ(banner.text()->text().toStdString(), notice);           // every count kept
        EXPECT_GT(banner.textArea()->verticalScrollBar()->maximum(), 0);  // it scrolls
        EXPECT_TRUE(layoutFaults(*window).isEmpty())
            << layoutFaults(*window).join("\n").toStdString();
    }
}

// The trash with conversations in it, and the sheet that names voices with a person of a long
// name chosen in its picker.
TEST(LayoutFitTests, TheTrashAndTheNamingSheetFitWithTheirContent) {
    AppWindows shell;
    Store& store = shell.model.library.store();
    for (int i = 0; i < 3; ++i)
        store.trash(addFullConversation(store), Date(1'765'000'500 + i));
    const std::int64_t person =
        store.createPerson("営業部第二課の佐々木（東京本社・来期から大阪支社）",
                           Date(1'765'000'000), std::nullopt, Date(1'765'000'000));
    auto& app = shell.make();
    QWidget* trash = app.windows().open("trash");
    ASSERT_NE(trash, nullptr);
    shell.settle();
    expectFits(*trash, trash->size(), "app-trash-full");
    trash->close();

    app.model().refreshSpeakers();
    shell.settle();
    NameVoicesSheet sheet(app.model(), NamingTarget{UUID::random(), {}, "声3"});
    const int index = sheet.picker()->findData(QVariant::fromValue<qint64>(person));
    ASSERT_GE(index, 0);
    // Each state of the picker: a new person with its fields, and the person of a long name.
    const std::pair<int, const char*> states[] = {{0, "new"}, {index, "person"}};
    std::vector<QSize> leastSizes;
    for (const auto& [choice, name] : states) {
        SCOPED_TRACE(name);
        sheet.picker()->setCurrentIndex(choice);
        shell.settle();
        expectFits(sheet, sheet.size(), std::string("app-name-voices-") + name);
        leastSizes.push_back(leastWindowSize(sheet));
    }
    // Made as small as the sheet lets itself be in one state, it stays whole in every other.
    for (const QSize& least : leastSizes)
        for (const auto& [choice, name] : states) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(least.height()));
            sheet.picker()->setCurrentIndex(choice);
            shell.settle();
            const QStringList faults = faultsAt(sheet, least);
            EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
            EXPECT_GE(sheet.nameField()->height(), sheet.nameField()->minimumSizeHint().height());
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
