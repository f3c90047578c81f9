/*
 * Tests the widgets of the conversation browser: list, player bar, detail pane, summary panel,
 * notices, sidebar, symbols, tooltips and tray icons. Many tests build a ViewFixture, whose
 * harness supplies a browser over a store plus a fake service, fake audio files and a hand-driven
 * clock. A test fills the store first, then calls reload() or builds the widget, acts on the
 * widget or the browser, and reads back both the widget and the browser's shared state. Work that
 * the browser postpones runs when the test advances the clock, runs the background jobs or
 * delivers posted results. Banner and highlight timeouts use real timers instead, so those tests
 * wait in real time.
 */
#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTextDocument>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereUI/Desktop/UserDefaults.hpp"
#include "QuillmereUI/Views/BrowserWindow.hpp"
#include "QuillmereUI/Views/ConversationDetailView.hpp"
#include "QuillmereUI/Views/ConversationList.hpp"
#include "QuillmereUI/Views/PlayerViews.hpp"
#include "QuillmereUI/Views/SummaryPanel.hpp"
#include "QuillmereUI/Views/TranscriptModel.hpp"
#include "QuillmereUI/Views/TranscriptView.hpp"
#include "QuillmereUI/Widgets/ElidedLabel.hpp"
#include "QuillmereUI/Widgets/MarkedText.hpp"
#include "QuillmereUI/Widgets/SettingsSymbols.hpp"
#include "QuillmereUI/Widgets/Symbols.hpp"
#include "QuillmereUI/Widgets/TrayPicture.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"
#include "QuillmereUITests/Browser/BrowserHarness.hpp"
#include "Support/BrowserFixtures.hpp"
#include "Support/Checked.hpp"

namespace quillmere {
namespace {

using testing::addFixtureConversation;
using testing::BrowserHarness;
using testing::FixtureConversation;
using testing::FixtureLine;
using testing::TempDir;

// Keeps the event loop turning while it waits, because a plain sleep would stop the QTimers these
// tests watch. It returns after at least the given time, and later if an event handler runs long,
// so callers leave a margin between the moments they check.
void waitMilliseconds(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

/// A browser over a real library, with user defaults in a temporary file.
struct ViewFixture {
    // Order matters here. The settings path is built from dir, so dir has to be constructed before
    // defaults. Destruction runs in reverse, so QSettings writes its pending values while the
    // directory's owner is still alive.
    BrowserHarness h;
    TempDir dir;
    // Giving an explicit file with IniFormat keeps the tests off the user's own settings and lets
    // a test open the same path a second time.
    UserDefaults defaults{std::make_unique<QSettings>(
        QString::fromStdString((dir / "defaults.ini").string()), QSettings::IniFormat)};
    ConversationBrowser& browser() { return *h.browser; }
    Store& store() { return h.library.store(); }

    // Writes to the store without telling the browser. A test that reads the browser's list has to
    // call reload() afterwards, while a widget built for the returned id can be made directly.
    std::int64_t add(FixtureConversation c) { return addFixtureConversation(store(), c); }
    /// Types a query and lets its search run.
    void search(const std::string& query) {
        // Three steps in fixed order: set the text, move the harness clock past the typing delay,
        // then run the jobs that this queued. The loop reads the size again on each pass, so a job
        // appended by an earlier one is reached too.
        browser().setQuery(query);
        h.advance(std::chrono::milliseconds(300));
        for (std::size_t i = 0; i < h.backgroundJobs.size(); ++i)
            h.runBackground(i);
    }
    void setStage(std::int64_t id, Stage stage) {
        // The stage is kept on recordings, not on the conversation, so the update goes through the
        // link table and changes each recording of that conversation. It bypasses the browser, so
        // tests call it before they build the view that reads the stage.
        store().db.execute("UPDATE recordings SET stage = ? WHERE id IN (SELECT recording_id FROM "
                           "conversation_recordings WHERE conversation_id = ?)",
                           {std::string(toRaw(stage)), id});
    }
    /// A local audio file of `seconds` that the fake player knows, for the conversation.
    void giveAudio(std::int64_t id, double seconds, double offset = 0) {
        // The same path has to reach both the fake files and the service's status. With only one
        // of them the bar would offer audio that the player can't open, or the player would know a
        // file that nobody offers. SliderFixture spells out this path again when it loads by hand.
        const std::string path = "/fake/" + std::to_string(id) + ".m4a";
        h.files->add(path, seconds);
        h.service->statuses[id] = AudioStatus::local(path, offset);
    }
};

// Collects label texts in a form that contains() can match as whole entries. To find a word inside
// a longer sentence, callers join the list first.
QStringList labelTexts(const QWidget& widget) {
    QStringList texts;
    // isVisibleTo() asks whether a label would show if the widget itself were shown. For a widget
    // that isn't on screen the second operand accepts each label, including explicitly hidden
    // ones, so there a match means that the label exists.
    for (const QLabel* label : widget.findChildren<QLabel*>())
        if (label->isVisibleTo(&widget) || !widget.isVisible())
            texts << label->text();
    return texts;
}

// Separators become a dash in the list, so one comparison covers the entries, their order and
// their grouping.
QStringList actionTexts(const QMenu& menu) {
    QStringList texts;
    for (const QAction* action : menu.actions())
        texts << (action->isSeparator() ? QString("—") : action->text());
    return texts;
}

TEST(ConversationListTests, ShowsTheContentThatFitsTheState) {
    ViewFixture f;
    ConversationListView list(f.browser(), "Quillmere");
    f.browser().reload();
    EXPECT_EQ(list.content(), ConversationListView::Content::empty);
    EXPECT_TRUE(labelTexts(*list.placeholder()).contains("まだ会話がありません"));

    // The library is still empty, so the content value stays the same and only the message
    // changes: with a filter set, the placeholder blames the filter and not the library.
    f.browser().setSelectedKinds({ConversationKind::meeting});
    EXPECT_EQ(list.content(), ConversationListView::Content::empty);
    EXPECT_TRUE(labelTexts(*list.placeholder()).contains("絞り込みに当てはまる会話がありません"));
    // The filter is cleared before seeding. Left in place, it would narrow the list and the count
    // of four below would not hold.
    f.browser().setSelectedKinds({});

    testing::seedBrowserLibrary(f.store(), f.h.now);
    f.browser().reload();
    EXPECT_EQ(list.content(), ConversationListView::Content::conversations);
    EXPECT_EQ(list.list()->count(), 4);

    f.browser().setQuery("   ");  // blanks only: still the list
    EXPECT_EQ(list.content(), ConversationListView::Content::conversations);

    // The list switches to searching as soon as the query is set, before the delay has passed and
    // before a job exists. After 300 ms on the harness clock the search is queued, and running it
    // brings the results.
    f.browser().setQuery("予定表");
    EXPECT_EQ(list.content(), ConversationListView::Content::searching);
    f.h.advance(std::chrono::milliseconds(300));
    // The next line indexes with size() - 1, which would wrap around on an empty list, so this has
    // to stop the test first. The last entry is the job that the delay has just queued.
    ASSERT_FALSE(f.h.backgroundJobs.empty());
    f.h.runBackground(f.h.backgroundJobs.size() - 1);
    EXPECT_EQ(list.content(), ConversationListView::Content::results);
    EXPECT_EQ(list.resultsHeader()->text(), "2件の会話");

    f.search("見つからない言葉");
    EXPECT_EQ(list.content(), ConversationListView::Content::noResults);
    // The searched words stand inside a longer sentence, so the texts are joined to make
    // contains() look for a substring instead of an equal entry.
    EXPECT_TRUE(labelTexts(*list.placeholder()).join("\n").contains("見つからない言葉"));
}

/// A service with the main application's two import buttons.
class ImportingService : public testing::FakeConversationService {
public:
    using FakeConversationService::FakeConversationService;
    // Both menu actions capture this object and raise the same counter. The actions are usable
    // only while the service lives, which the test ensures by holding a shared_ptr to it.
    int pressed = 0;
    std::vector<MenuItem> emptyListActions() override {
        return {MenuItem("ファイルを取り込む…", [this] { ++pressed; }),
                MenuItem("フォルダを取り込む…", [this] { ++pressed; })};
    }
};

TEST(ConversationListTests, EmptyListOffersTheApplicationsActionsOnlyWithoutAFilter) {
    ViewFixture f;
    auto service = std::make_shared<ImportingService>(&f.store());
    // The service is set before the list is built and reloaded, so the placeholder can ask it for
    // its actions.
    f.browser().setService(service);
    ConversationListView list(f.browser(), "Quillmere");
    f.browser().reload();
    auto buttons = list.placeholder()->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), "ファイルを取り込む…");
    // Only the second button is pressed. A count of exactly one shows that the click ran one
    // action, once.
    buttons[1]->click();
    EXPECT_EQ(service->pressed, 1);
    // A filter turns the placeholder from an invitation into an explanation: the import buttons
    // go, since importing would not answer why a filter finds nothing.
    f.browser().setPeriod(Period::today);
    QCoreApplication::processEvents();
    EXPECT_TRUE(list.placeholder()
                    ->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly)
                    .isEmpty());
    EXPECT_TRUE(labelTexts(*list.placeholder()).contains("絞り込みに当てはまる会話がありません"));
}

TEST(ConversationListTests, ResultsHeaderCountsConversationsNotHits) {
    // Hits and conversations are kept far apart in number, 4 + 4 + 3 = 11 against 3, so a header
    // that counted hits could not pass by chance.
    ViewFixture f;
    // Three conversations holding the term 4, 4 and 3 times: 11 hits.
    for (int lines : {4, 4, 3}) {
        FixtureConversation c;
        // The start depends on the line count: four lines give four hours ago and three give three
        // hours ago. The first two conversations thus share a start time and still have to count
        // as two.
        c.startedAt = f.h.now.adding(-3600.0 * lines);
        for (int i = 0; i < lines; ++i)
            c.lines.push_back(FixtureLine(i * 5.0, i * 5.0 + 4, "議題その" + std::to_string(i)));
        f.add(c);
    }
    ConversationListView list(f.browser(), "Quillmere");
    f.browser().reload();
    f.search("議題");
    ASSERT_EQ(list.content(), ConversationListView::Content::results);
    EXPECT_EQ(list.resultsHeader()->text(), "3件の会話");
    int hits = 0;
    for (const auto& r : f.browser().results())
        hits += static_cast<int>(r.hits.size());
    EXPECT_EQ(hits, 11);
}

// Builds a transcript hit without running a search. Its text contains the term that the snippet
// test passes to ResultRow, and the single default engine can be replaced by a list.
SearchHit segmentHit(double start, std::vector<std::string> engines = {"apple"}) {
    SearchHit hit;
    hit.kind = HitKind::segment;
    hit.start = start;
    hit.engines = std::move(engines);
    hit.text = "予定表の話";
    return hit;
}

TEST(ConversationListTests, ResultRowShowsThreeSnippetsAndCountsTheRest) {
    ViewFixture f;
    struct Case {
        int hits;
        std::size_t buttons;
        QString more;
    };
    // The limit is three snippets. Five hits give three buttons and a label for the other 5 - 3 =
    // 2, while three hits or one leave nothing over, so no such label exists.
    const Case cases[] = {{5, 3, "ほか2箇所"}, {3, 3, {}}, {1, 1, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hits);
        ConversationResult result;
        result.conversation.id = 7;
        result.conversation.title = "週次";
        for (int i = 0; i < c.hits; ++i)
            result.hits.push_back(segmentHit(i * 10.0));
        ResultRow row(f.browser(), result, {"予定"});
        EXPECT_EQ(row.hitButtons().size(), c.buttons);
        // The total shown is the full number of hits, not the number of buttons: five hits read as
        // five even though three are listed.
        EXPECT_TRUE(labelTexts(row).contains(QString("%1箇所").arg(c.hits)));
        auto* more = row.findChild<QLabel*>("more");
        // A missing label is read as an empty string, so one comparison covers both the expected
        // text and the expected absence.
        EXPECT_EQ(more ? more->text() : QString(), c.more);
    }
}

TEST(ConversationListTests, SnippetsWithoutATimeOpenTheConversation) {
    ViewFixture f;
    testing::seedBrowserLibrary(f.store(), f.h.now);
    f.browser().reload();
    const std::int64_t id = quillmere::testing::item(f.browser().conversations(), 1).id;
    ConversationResult result;
    result.conversation = quillmere::testing::item(f.browser().conversations(), 1);
    SearchHit title;
    title.kind = HitKind::title;
    title.text = "買い物の相談";
    // Copies the title hit, text included, and then changes the kind. The two buttons therefore
    // differ only in their kind label.
    SearchHit summary = title;
    summary.kind = HitKind::summary;
    // The buttons keep the order of the hits, so index 2 below is the transcript hit. Its start of
    // 65 seconds shows as 1:05, and its two engine names are joined into one label.
    result.hits = {title, summary, segmentHit(65, {"apple", "whisper"})};
    ResultRow row(f.browser(), result, {"相談"});
    const auto& buttons = row.hitButtons();
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[0]->findChild<QLabel*>("kind")->text(), "題名");
    EXPECT_EQ(buttons[1]->findChild<QLabel*>("kind")->text(), "要約");
    EXPECT_EQ(buttons[0]->toolTip(), "会話を開く");
    EXPECT_EQ(buttons[2]->toolTip(), "この位置から再生");
    EXPECT_EQ(buttons[2]->findChild<QLabel*>("engines")->text(), "システム・Whisper");
    EXPECT_EQ(buttons[2]->findChild<QLabel*>("time")->text(), "1:05");
    // A title hit carries no time. The click selects the conversation and must leave no pending
    // seek, or opening it would also move the player.
    buttons[0]->click();
    EXPECT_EQ(f.browser().selection(), id);
    EXPECT_FALSE(f.browser().pendingSeek());
}

TEST(ConversationListTests, StatusBadgeTakesTheFirstRuleThatFits) {
    using Kind = StatusBadge::Look::Kind;
    struct Case {
        const char* name;
        std::optional<std::string> error;
        Stage stage;
        bool audio;
        std::optional<JobProgress> progress;
        Kind kind;
        QString text;
    };
    // The rules are tried in order: an error beats running progress, progress beats the stored
    // stage, and discarded audio is mentioned only when nothing else applies. Fractions are cut,
    // not rounded, so 0.456 gives 45 and 0.999 gives 99, and unfinished work doesn't read as 100%.
    // A missing or NaN fraction falls back to the waiting text of the progress's own stage, even
    // where the conversation's stage is already done.
    const Case cases[] = {
        {"failure wins over progress", "壊れています", Stage::speakers, true,
         JobProgress{Stage::speakers, 0.5}, Kind::failed, "失敗"},
        {"waiting for transcription", std::nullopt, Stage::transcribe, true, std::nullopt,
         Kind::waiting, "文字起こし待ち"},
        {"audio discarded",
         std::nullopt,
         Stage::done,
         false,
         std::nullopt,
         Kind::audioDiscarded,
         {}},
        {"audio kept", std::nullopt, Stage::done, true, std::nullopt, Kind::none, {}},
        {"fraction cut toward zero", std::nullopt, Stage::transcribe, true,
         JobProgress{Stage::transcribe, 0.456}, Kind::progress, "45%"},
        {"nearly done", std::nullopt, Stage::done, true, JobProgress{Stage::extra, 0.999},
         Kind::progress, "99%"},
        {"no fraction", std::nullopt, Stage::done, true, JobProgress{Stage::summarize, {}},
         Kind::progress, "要約待ち"},
        {"fraction not a number", std::nullopt, Stage::done, true,
         JobProgress{Stage::store, std::nan("")}, Kind::progress, "音声の保管待ち"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conversation conversation;
        conversation.error = c.error;
        conversation.stage = c.stage;
        conversation.audioAvailable = c.audio;
        // look() is called without building a widget: it derives the kind, text and help from the
        // conversation and the progress alone.
        const auto look = StatusBadge::look(conversation, c.progress);
        EXPECT_EQ(look.kind, c.kind);
        EXPECT_EQ(look.text, c.text);
    }
    Conversation discarded;
    discarded.audioAvailable = false;
    EXPECT_EQ(StatusBadge::look(discarded, std::nullopt).help,
              "音声は破棄済みです（文字は残っています）");
    EXPECT_EQ(StatusBadge::waitingText(Stage::speakers), "話者の聞き分け待ち");
    EXPECT_EQ(StatusBadge::waitingText(Stage::extra), "追加エンジン待ち");
    EXPECT_EQ(StatusBadge::waitingText(Stage::done), "完了");
}

TEST(ConversationListTests, RowShowsOutsideTextLiterallyAndTheSummaryOnOneLine) {
    Conversation c;
    c.title = "<b>太字</b> &amp;";
    c.summary = "一行目\n二行目";
    c.startedAt = Date(1'797'206'400);
    // An end five seconds before the start would give a duration of -5. The row clamps this, so
    // the label reads zero seconds.
    c.endedAt = c.startedAt.adding(-5);  // ends before it starts
    ConversationRow row(c, std::nullopt);
    auto* title = row.findChild<QLabel*>("title");
    // The format has to be plain text. With QLabel's automatic detection the tags in a title would
    // be rendered as bold and the entity decoded.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(title->text(), "<b>太字</b> &amp;");
    EXPECT_TRUE(labelTexts(row).contains("0秒"));
    auto* summary = row.findChild<MarkedLabel*>("summary");
    ASSERT_NE(summary, nullptr);
    // The line break in the summary becomes a space, which keeps the row at one line of summary.
    EXPECT_EQ(summary->text(), "一行目 二行目");
    // Without a title the row names the source and start, never one same word for all.
    Conversation untitled;
    untitled.source = "ファイル";
    untitled.startedAt = Date(1'797'206'400);
    ConversationRow plain(untitled, std::nullopt);
    EXPECT_EQ(plain.findChild<QLabel*>("title")->text().toStdString(),
              "ファイル・" + Formatters::dateTime(untitled.startedAt));
    // One minute later is enough to change the name, so two untitled recordings from the same
    // source that start in different minutes can be told apart.
    untitled.startedAt = untitled.startedAt.adding(60);
    ConversationRow next(untitled, std::nullopt);
    EXPECT_NE(next.findChild<QLabel*>("title")->text(), plain.findChild<QLabel*>("title")->text());
    // Without a source the name is the start time alone, with no separator left dangling in front
    // of it.
    untitled.source.clear();
    EXPECT_EQ(ConversationRow::untitledName(untitled), Formatters::dateTime(untitled.startedAt));
}

TEST(ConversationListTests, ContextMenuOffersTheTrashOnlyWithTheEditRight) {
    ViewFixture f;
    testing::seedBrowserLibrary(f.store(), f.h.now);
    f.browser().reload();
    ConversationListView list(f.browser(), "Quillmere");
    const Conversation c = quillmere::testing::item(f.browser().conversations(), 0);
    // menu() returns a raw pointer that the caller owns, so each result goes into a unique_ptr.
    std::unique_ptr<QMenu> editable(list.menu(c));
    EXPECT_EQ(actionTexts(*editable), (QStringList{"AI 用にコピー", "—", "ゴミ箱に入れる…"}));
    // The right to edit is read when a menu is built, so the same list gives a different menu
    // after this change. The separator goes along with the trash entry, leaving no line at the
    // end.
    f.h.service->editable = false;
    std::unique_ptr<QMenu> readOnly(list.menu(c));
    EXPECT_EQ(actionTexts(*readOnly), QStringList{"AI 用にコピー"});
    // With no service at all the list behaves as it does without the edit right: copying needs
    // nobody's permission, while deleting has nobody to carry it out.
    f.browser().setService({});
    std::unique_ptr<QMenu> noService(list.menu(c));
    EXPECT_EQ(actionTexts(*noService), QStringList{"AI 用にコピー"});
}

TEST(ConversationListTests, TrashConfirmationDeletesOnlyWhenConfirmed) {
    ViewFixture f;
    testing::seedBrowserLibrary(f.store(), f.h.now);
    f.browser().reload();
    ConversationListView list(f.browser(), "Quillmere");
    const Conversation c = quillmere::testing::item(f.browser().conversations(), 1);
    list.askToDelete(c);
    ASSERT_NE(list.confirmation(), nullptr);
    EXPECT_EQ(list.confirmation()->windowTitle(), "この会話をゴミ箱に入れますか？");
    EXPECT_EQ(list.confirmation()->text(),
              "「買い物の相談」を Quillmere のゴミ箱に入れます。30日たつと消えます。それまでは "
              "Quillmere の「ゴミ箱」から戻せます。");
    // Rejecting has to end the question without a trace: the pending conversation is forgotten and
    // the service hears nothing. Otherwise a later confirmation could delete the wrong one.
    list.confirmation()->reject();
    QCoreApplication::processEvents();
    EXPECT_FALSE(list.confirmDelete());
    EXPECT_TRUE(f.h.service->deletions.empty());
    list.askToDelete(c);
    // The button is found by its text because the order of a message box's buttons follows the
    // platform. The loop may go on after the click, so the box and its buttons have to live until
    // events are processed below.
    for (QAbstractButton* button : list.confirmation()->buttons())
        if (button->text() == "ゴミ箱に入れる")
            button->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(f.h.service->deletions, std::vector<std::int64_t>{c.id});
    EXPECT_FALSE(list.confirmDelete());
}

// Two significant digits turn 1.25 into 1.2 on the label, while the player still gets the exact
// rate. The label is for reading only and must not be parsed back into a speed.
TEST(PlayerBarTests, RateLabelsHaveTwoSignificantDigits) {
    QStringList labels;
    for (float rate : PlayerBar::rates())
        labels << PlayerBar::rateLabel(rate);
    EXPECT_EQ(labels, (QStringList{"0.75倍", "1倍", "1.2倍", "1.5倍", "2倍"}));
    ViewFixture f;
    PlayerBar bar(f.browser(), 1, AudioStatus::unavailable(""), 10);
    EXPECT_TRUE(bar.ratePicker()->isEnabled());
    // setCurrentIndex() doesn't emit activated(), which QComboBox reserves for a choice by the
    // user, so the test emits it as well. Index 2 is the entry labelled 1.2, and the player
    // receives 1.25.
    bar.ratePicker()->setCurrentIndex(2);
    emit bar.ratePicker()->activated(2);
    EXPECT_EQ(f.browser().player().rate(), 1.25f);
}

TEST(PlayerBarTests, SliderReleasedAt30SecondsPlaysThere) {
    ViewFixture f;
    FixtureConversation c;
    c.duration = 120;
    const auto id = f.add(c);
    f.giveAudio(id, 120);
    PlayerBar bar(f.browser(), id, f.h.service->statuses[id], 120);
    // Skipping needs a loaded file. The bar knows that audio exists, but the player holds no
    // conversation yet, so the skip button stays off until the release below has loaded it.
    EXPECT_FALSE(bar.backButton()->isEnabled());  // the player holds nothing yet
    EXPECT_EQ(bar.lengthLabel()->text(), "2:00");
    // Setting the slider down, moving it and letting it go sends the same signals as a drag with
    // the mouse. Slider units are milliseconds, so 30000 reads as a scrub position of 30.0
    // seconds.
    bar.slider()->setSliderDown(true);
    bar.slider()->setSliderPosition(30000);
    EXPECT_EQ(bar.scrubbing(), 30.0);
    EXPECT_EQ(bar.positionLabel()->text(), "0:00");  // not this conversation's player yet
    // The release does the work: as the player holds nothing, it loads this conversation, starts
    // at 30 seconds and clears the scrub position, so the bar follows the player from then on.
    bar.slider()->setSliderDown(false);
    EXPECT_EQ(f.browser().player().conversationID(), id);
    EXPECT_TRUE(f.browser().player().isPlaying());
    EXPECT_EQ(f.browser().player().currentTime(), 30);
    EXPECT_EQ(bar.playLook(), "pause.fill");
    EXPECT_TRUE(bar.backButton()->isEnabled());
    EXPECT_FALSE(bar.scrubbing());

    // Held and paused: a drag moves the play head without playing.
    f.browser().player().pause();
    bar.slider()->setSliderDown(true);
    // During the drag the label shows the scrub position, cut to whole seconds: 75.5 reads 1:15,
    // not 1:16. The half second isn't lost, as the player is at 75.5 after the release.
    bar.slider()->setSliderPosition(75500);
    EXPECT_EQ(bar.positionLabel()->text(), "1:15");
    bar.slider()->setSliderDown(false);
    EXPECT_EQ(f.browser().player().currentTime(), 75.5);
    EXPECT_FALSE(f.browser().player().isPlaying());
}

TEST(PlayerBarTests, UnavailableAudioDisablesPlayAndSliderAndAnEmptyConversationHasASlider) {
    ViewFixture f;
    PlayerBar bar(f.browser(), 3, AudioStatus::unavailable("音声は設定に従って破棄済みです"), 0);
    EXPECT_FALSE(bar.playButton()->isEnabled());
    EXPECT_FALSE(bar.slider()->isEnabled());
    // A length of zero would give the slider an empty range, so the bar uses at least one second,
    // which is 1000 in slider units.
    EXPECT_EQ(bar.slider()->maximum(), 1000);  // 0 … 1 s
    PlayerBar remote(f.browser(), 4, AudioStatus::remote(), 3725);
    // Remote audio counts as playable although there is no local file yet, because pressing play
    // is what fetches it. The length comes from the conversation: 3725 = 3600 + 2 × 60 + 5, shown
    // as 1:02:05.
    EXPECT_TRUE(remote.playButton()->isEnabled());
    EXPECT_EQ(remote.lengthLabel()->text(), "1:02:05");
}

TEST(PlayerBarTests, RemoteAudioShowsTheFetchUntilItArrives) {
    ViewFixture f;
    FixtureConversation c;
    const auto id = f.add(c);
    f.h.service->statuses[id] = AudioStatus::remote();
    PlayerBar bar(f.browser(), id, AudioStatus::remote(), 30);
    // Play on remote audio starts a fetch instead of playback. The fake service holds the request
    // until the test answers it, so the state in between can be looked at.
    bar.playButton()->click();
    EXPECT_EQ(bar.playLook(), "fetching");
    EXPECT_EQ(bar.playButton()->toolTip(), "音声を Quillmere から取り寄せています");
    ASSERT_EQ(f.h.service->fetches.size(), 1u);
    // The fake files have to know the path before the fetch is answered, because the bar goes
    // straight on to load and play it once the result has been delivered.
    f.h.files->add("/fetched.m4a", 30);
    f.h.service->fetches[0].done(ServiceResult<PreparedAudio>::success({"/fetched.m4a", 0}));
    BrowserHarness::deliver();
    EXPECT_EQ(bar.playLook(), "pause.fill");
}

TEST(PlayerBarTests, AFetchThatFindsNoAudioLeavesNoControlThatCannotAct) {
    ViewFixture f;
    const auto id = f.add(FixtureConversation{});
    f.h.service->statuses[id] = AudioStatus::remote();
    PlayerBar bar(f.browser(), id, AudioStatus::remote(), 30);
    ASSERT_TRUE(bar.playButton()->isEnabled());
    bar.playButton()->click();
    ASSERT_EQ(f.h.service->fetches.size(), 1u);
    // The library holds no audio for it: the service now says so.
    const std::string gone = "この会話の音声はありません（設定に従って破棄済みか、取り込み中です）";
    // The status changes before the fetch fails, since the bar asks the service again when the
    // failure arrives. It was built with remote audio, so without that second look it would keep
    // offering a play button that can't work.
    f.h.service->statuses[id] = AudioStatus::unavailable(gone);
    f.h.service->fetches[0].done(ServiceResult<PreparedAudio>::failure(gone));
    BrowserHarness::deliver();
    EXPECT_FALSE(bar.playButton()->isEnabled());
    EXPECT_FALSE(bar.slider()->isEnabled());
    // The rate stays: it sets the player's speed for whatever plays next.
    EXPECT_TRUE(bar.ratePicker()->isEnabled());
    EXPECT_EQ(f.browser().notice(),
              std::optional<std::string>("音声を取り寄せられません: " + gone));
}

TEST(PlayerBarTests, FailedLoadShowsItsMessageOverEveryBarUntilALoadSucceeds) {
    ViewFixture f;
    f.h.files->fail("/broken.m4a", "読めません");
    // The failed load belongs to conversation 9 and the bar to 5. The player is shared, so its
    // error shows on this bar as well.
    f.browser().player().load("/broken.m4a", 9, 0);
    PlayerBar other(f.browser(), 5, AudioStatus::remote(), 30);
    // The bar is never put on screen, so isVisible() would be false in either case. isHidden()
    // tells whether the label itself was hidden.
    EXPECT_FALSE(other.errorLabel()->isHidden());
    EXPECT_EQ(other.errorLabel()->text(), "音声を開けません: 読めません");
    f.h.files->add("/good.m4a", 30);
    // A successful load for yet another conversation clears the message, because the error belongs
    // to the player and not to the bar's conversation.
    f.browser().player().load("/good.m4a", 6, 0);
    EXPECT_TRUE(other.errorLabel()->isHidden());
}

/// A conversation of twelve lines, five seconds apart, two speakers taking turns in pairs.
std::int64_t longConversation(ViewFixture& f) {
    FixtureConversation c;
    c.duration = 60;
    c.title = "長い会話";
    for (int i = 0; i < 12; ++i)
        c.lines.push_back(FixtureLine(i * 5.0, i * 5.0 + 4, "発言 " + std::to_string(i),
                                      i / 2 % 2 ? "花子" : "太郎"));
    return f.add(c);
}

TEST(DetailViewTests, FollowPlaybackCentresTheCurrentRowOnlyWhilePlaying) {
    ViewFixture f;
    const auto id = longConversation(f);
    f.giveAudio(id, 60);
    ConversationDetailView view(f.browser(), id, f.defaults);
    // At this height the twelve rows may need scrolling, which is what centring is about.
    view.resize(600, 300);
    view.show();
    const TranscriptModel& rows = view.transcriptModel();
    ASSERT_EQ(rows.rowCount(), 12);
    EXPECT_FALSE(view.currentSegmentID());  // loaded, never played
    f.browser().playAt(id, 21);
    EXPECT_EQ(view.currentSegmentID(), quillmere::testing::item(view.segments(), 4).id);
    EXPECT_EQ(view.lastCentred(), quillmere::testing::item(view.segments(), 4).id);
    EXPECT_TRUE(view.lastCentredAnimated());
    EXPECT_TRUE(rows.isCurrent(4));
    f.browser().player().pause();
    f.browser().player().seek(46);  // paused: highlight follows, no scrolling
    EXPECT_EQ(view.currentSegmentID(), quillmere::testing::item(view.segments(), 9).id);
    EXPECT_TRUE(rows.isCurrent(9));
    EXPECT_EQ(view.lastCentred(), quillmere::testing::item(view.segments(), 4).id);
    view.setFollowPlayback(false);
    f.browser().player().play(31);
    EXPECT_EQ(view.lastCentred(), quillmere::testing::item(view.segments(), 4).id);
    EXPECT_TRUE(rows.isCurrent(6));
    // The mark is kept in the model and repeated by the row widgets, and both have to agree. Only
    // rows in view have widgets, so this loop may cover fewer than twelve.
    for (SegmentRow* row : view.rows())  // the rows in view show the same
        EXPECT_EQ(row->isCurrent(),
                  row->segment().id == quillmere::testing::item(view.segments(), 6).id);
}

TEST(DetailViewTests, CurrentSegmentRules) {
    ViewFixture f;
    const auto id = longConversation(f);
    f.giveAudio(id, 60);
    ConversationDetailView view(f.browser(), id, f.defaults);
    view.show();
    f.browser().player().play(0);
    EXPECT_EQ(view.currentSegmentID(), quillmere::testing::item(view.segments(), 0).id);
    f.browser().player().seek(4.96);  // the next line starts 0.04 s later: already current
    EXPECT_EQ(view.currentSegmentID(), quillmere::testing::item(view.segments(), 1).id);
    // Another conversation in the player: nothing here is current.
    f.h.files->add("/other.m4a", 10);
    f.browser().player().load("/other.m4a", id + 100, 0);
    f.browser().player().play(3);
    EXPECT_FALSE(view.currentSegmentID());
    for (int row = 0; row < view.transcriptModel().rowCount(); ++row)
        EXPECT_FALSE(view.transcriptModel().isCurrent(row));
    for (auto* row : view.rows())
        EXPECT_FALSE(row->isCurrent());
}

TEST(DetailViewTests, JumpHighlightsItsRowForItsOwnTime) {
    ViewFixture f;
    const auto id = longConversation(f);
    ConversationDetailView view(f.browser(), id, f.defaults);
    // Real time with short waits. The first jump would end at 150 ms; the second comes at about
    // 100 ms and ends at about 250. The check near 180 ms lies after the first end and before the
    // second, and the one near 300 ms lies after both.
    view.setJumpHighlightMilliseconds(150);
    view.resize(600, 300);
    view.show();
    // No audio was given to this conversation, so a jump marks and scrolls without needing the
    // player.
    f.browser().setJumpRequest(JumpRequest(id, 1.0));  // before the second line: the first
    EXPECT_EQ(view.jumpedID(), quillmere::testing::item(view.segments(), 0).id);
    EXPECT_TRUE(view.transcriptModel().isCurrent(0));
    waitMilliseconds(100);
    f.browser().setJumpRequest(JumpRequest(id, 57));
    EXPECT_EQ(view.jumpedID(), quillmere::testing::item(view.segments(), 11).id);
    EXPECT_EQ(view.lastCentred(), quillmere::testing::item(view.segments(), 11).id);
    waitMilliseconds(80);  // the first jump's wait ends: the newer highlight stays
    EXPECT_EQ(view.jumpedID(), quillmere::testing::item(view.segments(), 11).id);
    waitMilliseconds(120);
    EXPECT_FALSE(view.jumpedID());
    EXPECT_FALSE(view.transcriptModel().isCurrent(11));
    // A request for another conversation is ignored here, since the browser shares one request
    // among the views that watch it.
    f.browser().setJumpRequest(JumpRequest(id + 1, 10));  // another conversation
    EXPECT_FALSE(view.jumpedID());
    f.browser().setJumpRequest(JumpRequest(id, -5));  // before everything: the first line
    EXPECT_EQ(view.jumpedID(), quillmere::testing::item(view.segments(), 0).id);
}

TEST(DetailViewTests, SpeakerColumnShowsEachNameOnceAndAppearsOnlyWithSpeakers) {
    ViewFixture f;
    const auto id = longConversation(f);
    ConversationDetailView view(f.browser(), id, f.defaults);
    view.show();
    // The height is generous so that several rows get widgets. The names are read from the model,
    // which also knows the rows that have none.
    view.resize(600, 900);
    QStringList names;
    const TranscriptModel& model = view.transcriptModel();
    for (int row = 0; row < model.rowCount(); ++row)
        names << model.index(row).data(TranscriptModel::speakerRole).toString();
    EXPECT_TRUE(model.speakerColumn());
    ASSERT_FALSE(view.rows().empty());
    // Rows are matched to the model through the segment id, because a widget's place in the vector
    // counts from the top of the view and not from the start of the transcript.
    for (auto* row : view.rows())
        EXPECT_EQ(row->speakerText(), model.index(*model.rowOf(row->segment().id))
                                          .data(TranscriptModel::speakerRole)
                                          .toString());
    // A name appears on the first line of a turn and is blank on the next one by the same speaker,
    // which here gives name, blank, name, blank.
    EXPECT_EQ(names, (QStringList{"太郎", "", "花子", "", "太郎", "", "花子", "", "太郎", "",
                                  "花子", ""}));
    FixtureConversation plain;
    plain.lines = {FixtureLine(0, 1, "一"), FixtureLine(2, 3, "二")};
    const auto plainID = f.add(plain);
    ConversationDetailView other(f.browser(), plainID, f.defaults);
    other.show();
    EXPECT_FALSE(other.transcriptModel().speakerColumn());
    ASSERT_FALSE(other.rows().empty());
    // No value at all means that there is no speaker column. That is different from the empty
    // string above, which means a column with the name left out because it repeats.
    for (auto* row : other.rows())
        EXPECT_FALSE(row->speakerText());
}

TEST(DetailViewTests, RefusedTitleIsNotShownAsSaved) {
    ViewFixture f;
    testing::seedBrowserLibrary(f.store(), f.h.now);
    f.browser().reload();
    const auto id = quillmere::testing::item(f.browser().conversations(), 0).id;
    ConversationDetailView view(f.browser(), id, f.defaults);
    view.show();
    // The fake service refuses edits with this reason while it is set. The view has to take the
    // title from what was stored, not from what was typed, or a refused change would look saved.
    f.h.service->refuseWith = "送り先に届きません";
    view.beginEditingTitle();
    ASSERT_NE(view.titleField(), nullptr);
    view.titleField()->setText("新しい題名");
    view.saveTitle();
    EXPECT_EQ(view.conversation()->title, "週次の打ち合わせ");
    EXPECT_EQ(view.header()->findChild<QLabel*>("title")->text(), "週次の打ち合わせ");
    EXPECT_EQ(f.browser().notice(), "題名を変えられませんでした: 送り先に届きません");

    // The refusal is lifted before the second attempt, since otherwise this edit would fail too
    // and the cleared title could not be told from a refused one.
    f.h.service->refuseWith.reset();
    view.beginEditingTitle();
    view.titleField()->setText("   ");  // blanks only clear the title
    view.saveTitle();
    // Blanks store no title instead of a title made of spaces. The header then falls back to the
    // display title, the name used for untitled conversations.
    EXPECT_FALSE(view.conversation()->title);
    EXPECT_EQ(view.header()->findChild<QLabel*>("title")->text(),
              qs(view.conversation()->displayTitle()));
}

TEST(DetailViewTests, EnginePickerAppearsWithTwoEnginesAndSwitchesTheRows) {
    ViewFixture f;
    FixtureConversation c;
    // One line from the first engine and two from the second, so the row count alone shows which
    // engine's transcript is on display. Both first lines cover the same time and must not appear
    // together.
    c.lines = {FixtureLine(0, 2, "りんご", std::nullopt, "apple"),
               FixtureLine(0, 2, "リンゴ", std::nullopt, "whisper"),
               FixtureLine(3, 4, "みかん", std::nullopt, "whisper")};
    const auto id = f.add(c);
    ConversationDetailView view(f.browser(), id, f.defaults);
    view.show();
    auto* picker = view.header()->findChild<QComboBox*>("enginePicker");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->count(), 2);
    view.setEngine("whisper");
    EXPECT_EQ(view.transcriptModel().rowCount(), 2);
    // The chosen engine is kept in the browser, where the summary panel can read it too.
    EXPECT_EQ(f.browser().detailEngine(), "whisper");
    FixtureConversation single;
    single.lines = {FixtureLine(0, 2, "一つだけ")};
    ConversationDetailView one(f.browser(), f.add(single), f.defaults);
    one.show();
    // With one engine there is nothing to choose, so the picker isn't created at all instead of
    // being disabled.
    EXPECT_EQ(one.header()->findChild<QComboBox*>("enginePicker"), nullptr);
}

/// Two engines, minutes only from whisper.
std::int64_t twoEngines(ViewFixture& f, bool withMinutes = true) {
    FixtureConversation c;
    c.lines = {FixtureLine(0, 2, "りんご", std::nullopt, "apple"),
               FixtureLine(0, 2, "リンゴ", std::nullopt, "whisper")};
    const auto id = f.add(c);
    if (withMinutes)
        f.store().replaceMinutes(id, {{"whisper", "# まとめ\n- 果物の話（0:01）"}}, f.h.now);
    return id;
}

QStringList segmentTitles(const SummaryPanel& panel) {
    // The panel must have an engine picker: with a single engine the pointer is null and this
    // would dereference it. The caller asserts that first.
    QStringList titles;
    for (auto* button : panel.enginePicker()->findChildren<QPushButton*>())
        titles << button->text();
    return titles;
}

TEST(SummaryPanelTests, OneEngineWithoutMinutesInvitesToMakeThem) {
    ViewFixture f;
    FixtureConversation c;
    c.lines = {FixtureLine(0, 2, "こんにちは")};
    SummaryPanel panel(f.browser(), f.add(c));
    EXPECT_EQ(panel.enginePicker(), nullptr);
    EXPECT_EQ(
        panel.minutesText(),
        "会話の話題ごとの中身・決まったこと・宿題・次回をまとめます。長い会話は数分かかります");
    ASSERT_NE(panel.makeButton(), nullptr);
    EXPECT_EQ(panel.makeButton()->text(), "議事録を作る");
    EXPECT_TRUE(panel.makeButton()->toolTip().isEmpty());
    // One transcript line is enough to enable the button, whereas a conversation with no lines
    // gets a disabled one.
    EXPECT_TRUE(panel.makeButton()->isEnabled());
    EXPECT_EQ(panel.noteLabel()->text(), "端末の言語モデルで作りました");
}

TEST(SummaryPanelTests, EnginePickerShowsMissingMinutesAndPrefersEnginesThatHaveThem) {
    ViewFixture f;
    const auto id = twoEngines(f);
    SummaryPanel panel(f.browser(), id);
    ASSERT_NE(panel.enginePicker(), nullptr);
    EXPECT_EQ(segmentTitles(panel), (QStringList{"システム（未作成）", "Whisper"}));
    // Nothing was picked, so the panel chooses an engine that has minutes instead of the first
    // one, and the user sees text at once. The engine without minutes stays in the list, marked as
    // not made.
    EXPECT_EQ(panel.shownEngine(), "whisper");
    EXPECT_TRUE(panel.minutesText().contains("果物の話"));
    EXPECT_EQ(panel.makeButton()->text(), "作り直す");
    EXPECT_EQ(
        panel.makeButton()->toolTip(),
        "システム・Whisper のそれぞれの文字起こしから作ります（エンジンの数だけ時間がかかります）");
    f.browser().setDetailEngine("apple");  // the detail's engine has no minutes: not preferred
    EXPECT_EQ(panel.shownEngine(), "whisper");
    // An explicit pick beats that preference, even for an engine without minutes, and the panel
    // then explains why it is empty.
    panel.pick("apple");
    EXPECT_EQ(panel.minutesText(),
              "システム "
              "の文字起こしからは、まだ作っていません。「作り直す」で全部のエンジンから作ります");
}

TEST(SummaryPanelTests, CombinedMinutesShowWithoutPerEngineOnes) {
    ViewFixture f;
    FixtureConversation c;
    c.lines = {FixtureLine(0, 2, "こんにちは")};
    // These minutes sit on the conversation itself and not under an engine. They are found
    // although no engine has its own, and shown even though the stage says that processing is
    // still going on.
    c.minutes = "- 合わせた議事録（0:01）";
    const auto id = f.add(c);
    f.setStage(id, Stage::speakers);
    SummaryPanel panel(f.browser(), id);
    EXPECT_TRUE(panel.minutesText().contains("合わせた議事録"));
    EXPECT_EQ(panel.makeButton()->text(), "作り直す");
}

TEST(SummaryPanelTests, SummaryTextDependsOnTheStage) {
    struct Case {
        Stage stage;
        QString text;
    };
    // Done and extra both count as past the summary, so a missing one is final and the text gives
    // the reason. At the speakers and summarize stages it may still come, and the text says so.
    const Case cases[] = {
        {Stage::done, "ありません（手元の言語モデルが使えないか、会話が短すぎます）"},
        {Stage::extra, "ありません（手元の言語モデルが使えないか、会話が短すぎます）"},
        {Stage::speakers, "まだありません（処理が終わると入ります）"},
        {Stage::summarize, "まだありません（処理が終わると入ります）"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so no case sees another's stage or conversation.
        ViewFixture f;
        const auto id = f.add(FixtureConversation{});
        f.setStage(id, c.stage);
        SummaryPanel panel(f.browser(), id);
        EXPECT_EQ(panel.summaryText(), c.text);
        EXPECT_FALSE(panel.makeButton()->isEnabled());  // no transcript
    }
}

TEST(SummaryPanelTests, MakingShowsProgressAndAReasonDisablesTheButton) {
    ViewFixture f;
    FixtureConversation c;
    c.lines = {FixtureLine(0, 2, "こんにちは")};
    const auto id = f.add(c);
    SummaryPanel panel(f.browser(), id);
    // The click queues a job with the service and clears the shown minutes at once, so an old text
    // can't be taken for the new result. The button is disabled meanwhile, which keeps a second
    // job from starting.
    panel.makeButton()->click();
    EXPECT_EQ(panel.makeButton()->text(), "作っています…");
    EXPECT_FALSE(panel.makeButton()->isEnabled());
    EXPECT_TRUE(panel.minutesText().isEmpty());
    ASSERT_EQ(f.h.service->minutesJobs.size(), 1u);
    // Progress is cut to whole percent, so 0.405 reads 40%. It is reported through the job's
    // callback, and the test delivers posted results before it looks at the button.
    f.h.service->minutesJobs[0].progress(0.405);
    BrowserHarness::deliver();
    EXPECT_EQ(panel.makeButton()->text(), "作っています… 40%");

    // A second fixture keeps the running job above out of these cases. The reason has to be set
    // before the panel is built, because the panel takes it from the service.
    ViewFixture g;
    g.h.service->minutesReason = "言語モデルが動いていません";
    SummaryPanel refused(g.browser(), g.add(c));
    EXPECT_FALSE(refused.makeButton()->isEnabled());
    EXPECT_EQ(refused.makeButton()->toolTip(), "言語モデルが動いていません");
    ASSERT_NE(refused.reasonLabel(), nullptr);
    EXPECT_EQ(refused.reasonLabel()->text(), "言語モデルが動いていません");
    // The reason is still set, yet the read-only panel shows neither button nor reason: there is
    // no point in explaining a button that the user would not get in any case.
    g.h.service->editable = false;
    SummaryPanel readOnly(g.browser(), g.add(c));
    EXPECT_EQ(readOnly.makeButton(), nullptr);
    EXPECT_EQ(readOnly.reasonLabel(), nullptr);
}

TEST(SummaryPanelTests, AskingAgainFindsAModelSetUpWhileThePanelIsOpen) {
    ViewFixture f;
    FixtureConversation c;
    c.lines = {FixtureLine(0, 2, "こんにちは")};
    f.h.service->minutesReason = "手元の言語モデルが設定されていません";
    SummaryPanel panel(f.browser(), f.add(c));
    ASSERT_NE(panel.reasonLabel(), nullptr);
    auto* again = panel.findChild<QPushButton*>("recheck");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->text(), "もう一度調べる");

    f.h.service->minutesReason.reset();  // the settings file was written meanwhile
    // The panel doesn't notice the changed answer by itself. The button makes it ask the service
    // again, and the reason and the button itself then go away.
    again->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(panel.reasonLabel(), nullptr);
    EXPECT_EQ(panel.findChild<QPushButton*>("recheck"), nullptr);
    ASSERT_NE(panel.makeButton(), nullptr);
    EXPECT_TRUE(panel.makeButton()->isEnabled());
}

TEST(SummaryPanelTests, LinksJumpInsideOpenWebPagesOutsideAndIgnoreOtherSchemes) {
    ViewFixture f;
    FixtureConversation c;
    c.lines = {FixtureLine(0, 2, "こんにちは")};
    c.duration = 120;
    const auto id = f.add(c);
    std::vector<QUrl> opened;
    // The opener is passed in, so links meant for the desktop end up in a list instead of starting
    // a browser. The vector is declared before the panel, so it outlives the lambda that refers to
    // it.
    SummaryPanel panel(f.browser(), id, [&](const QUrl& url) { opened.push_back(url); });
    using Outcome = SummaryPanel::LinkOutcome;

    // Unavailable audio: only the jump.
    EXPECT_EQ(panel.openLink(QUrl(QString("quillmere://open/%1?t=65").arg(id))), Outcome::jumped);
    ASSERT_TRUE(f.browser().jumpRequest());
    EXPECT_EQ(f.browser().jumpRequest()->time, 65);
    EXPECT_FALSE(f.browser().player().isPlaying());
    // Keeps a copy, since the next link replaces the browser's request.
    const auto first = *f.browser().jumpRequest();

    // The status changes while the panel is open, and the next link has to see it. The same link
    // now jumps and also starts playback at 65 seconds.
    f.giveAudio(id, 120);
    EXPECT_EQ(panel.openLink(QUrl(QString("quillmere://open/%1?t=65").arg(id))), Outcome::jumped);
    // Both requests name the same conversation and time and still compare unequal. If they were
    // equal, a second click on the link would look like no change and the view would not jump
    // again.
    EXPECT_NE(*f.browser().jumpRequest(), first);  // the same link again is a new request
    EXPECT_TRUE(f.browser().player().isPlaying());
    EXPECT_EQ(f.browser().player().currentTime(), 65);
    EXPECT_TRUE(opened.empty());

    // The link has the application's own scheme but another conversation's id. This panel can't
    // jump there, so it passes the link on to the desktop.
    const QUrl other(QString("quillmere://open/%1?t=5").arg(id + 1));
    EXPECT_EQ(panel.openLink(other), Outcome::desktop);
    EXPECT_EQ(panel.openLink(QUrl("https://example.com/a")), Outcome::desktop);
    EXPECT_EQ(opened, (std::vector<QUrl>{other, QUrl("https://example.com/a")}));
    // Only known schemes leave the application. Minutes are generated text, so a link in them must
    // not open a local file, run a script or reach a network share.
    for (const char* url : {"file:///tmp/x", "javascript:alert(1)", "smb://host/share"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(panel.openLink(QUrl(url)), Outcome::ignored);
    }
    EXPECT_EQ(opened.size(), 2u);
    // A time that is not a number is no time link.
    EXPECT_EQ(panel.openLink(QUrl(QString("quillmere://open/%1?t=nan").arg(id))), Outcome::desktop);
}

TEST(SummaryPanelTests, MarkupInMinutesIsNotReadAsHTML) {
    ViewFixture f;
    FixtureConversation c;
    c.lines = {FixtureLine(0, 2, "こんにちは")};
    c.minutes = "- <img src=x onerror=1>太字 **強調**（0:01）";
    SummaryPanel panel(f.browser(), f.add(c));
    // Tags from the text have to appear as typed, while the Markdown around them is still
    // interpreted: the asterisks disappear and the angle brackets stay.
    EXPECT_TRUE(panel.minutesText().contains("<img src=x onerror=1>"));
    EXPECT_FALSE(panel.minutesText().contains("**"));
}

TEST(NoticeBannerTests, AnOlderWaitNeverClearsANewerNotice) {
    ViewFixture f;
    // With 200 ms for each notice, the first would end at 200 and the second, set at about 120, at
    // about 320. The check near 250 finds the second still there, and the one near 400 finds it
    // gone.
    NoticeBanner banner(f.browser(), 200);
    f.browser().setNotice("一つ目");
    EXPECT_FALSE(banner.isHidden());
    waitMilliseconds(120);
    f.browser().setNotice("二つ目");
    waitMilliseconds(130);  // the first wait would have ended here
    EXPECT_EQ(f.browser().notice(), "二つ目");
    waitMilliseconds(150);
    EXPECT_FALSE(f.browser().notice());
    EXPECT_TRUE(banner.isHidden());
    f.browser().setNotice("閉じる");
    // Closing clears the notice in the browser, not just the banner, so other widgets that show it
    // lose it too.
    banner.closeButton()->click();
    EXPECT_FALSE(f.browser().notice());
}

/// The notice's frame in the window's coordinates.
QRect inWindow(const QWidget& widget, const QWidget& window) {
    // The window has to be an ancestor of the widget, as mapTo() requires.
    return QRect(widget.mapTo(&window, QPoint(0, 0)), widget.size());
}

TEST(NoticeLineTests, LaysItselfOutOnEveryChangeCentredAndAsWideAsItsText) {
    ViewFixture f;
    ConversationBrowserView window(f.browser(), f.defaults, "Quillmere", "");
    window.resize(1100, 700);
    window.show();
    QCoreApplication::processEvents();
    NoticeBanner& banner = *window.notice();
    EXPECT_FALSE(banner.isVisibleTo(&window));

    struct Case {
        const char* label;
        std::string text;
        QSize window;
    };
    // Thirty failures in one sentence make a text far wider than the windows used here, which
    // forces it to wrap.
    std::string longText = "1件を取り込みました。";
    for (int i = 0; i < 30; ++i)
        longText += "取り込めませんでした: 会議の録音-" + std::to_string(i) + ".m4a / ";
    const Case cases[] = {
        {"short", "名前を外しました", {1100, 700}},
        {"long, set after the window was shown", longText, {1100, 700}},
        {"long in a narrow window", longText, {640, 480}},
        {"short again after a long one", "Whisper のモデルを入れました", {640, 480}},
    };
    // One window and one banner serve the cases in turn, so each layout starts from the one
    // before. The order is part of the test: a short text after a long one has to shrink the
    // banner again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        window.resize(c.window);
        f.browser().setNotice(c.text);
        // Handling a resize or a new text can post a further layout request. The second pass lets
        // that one take effect before the geometry is read.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        ASSERT_TRUE(banner.isVisibleTo(&window));
        // The banner isn't necessarily a direct child of the window, so its own geometry() could
        // be relative to something else. Mapping it makes the comparisons with the window valid.
        const QRect frame = inWindow(banner, window);
        EXPECT_TRUE(window.rect().contains(frame)) << frame.x() << "," << frame.width();
        EXPECT_LE(frame.width(), window.width() - 24);
        // Centred, within a pixel of rounding.
        EXPECT_LE(std::abs(frame.left() - (window.width() - frame.right() - 1)), 2);
        // Below the columns: it covers no control of theirs.
        const QWidget* splitter = window.findChild<QSplitter*>();
        ASSERT_NE(splitter, nullptr);
        EXPECT_GE(frame.top(), inWindow(*splitter, window).bottom());
        const QFontMetrics metrics(banner.text()->font());
        const int oneLine = metrics.horizontalAdvance(QString::fromStdString(c.text));
        // The branch follows the measured text and not the case's label, because fonts differ
        // between machines. The 80 pixels allow for the space beside the text.
        if (oneLine + 80 < window.width() - 24) {
            // As wide as the text: no wrapping, and no more than the text and its close button.
            EXPECT_GE(banner.text()->width() + 1, oneLine);
            EXPECT_LT(frame.width(), oneLine + 100);
        } else {
            EXPECT_GE(frame.width(), window.width() - 24 - 8);
            // The whole text can be read: it wraps, and scrolls past a third of the window.
            EXPECT_LE(frame.height(), std::max(40, window.height() / 3));
            const int needed = banner.text()->heightForWidth(banner.text()->width());
            EXPECT_GE(banner.textArea()->verticalScrollBar()->maximum() + frame.height() + 2,
                      std::min(needed, frame.height()));
        }
    }
}

TEST(NoticeLineTests, AStandingNoticeStaysWithoutACloseButtonAndReturnsAfterANotice) {
    ViewFixture f;
    NoticeRow row(f.browser(), 100);
    row.resize(800, 60);
    row.show();
    f.browser().setStandingNotice("読み取り専用: このフォルダには書き込めません: /x");
    NoticeBanner& banner = *row.banner();
    EXPECT_TRUE(banner.isVisibleTo(&row));
    // The standing notice describes a lasting state, so there is nothing to dismiss. The button
    // comes back for an ordinary notice, which takes the banner's place for a while.
    EXPECT_FALSE(banner.closeButton()->isVisibleTo(&row));
    f.browser().setNotice("名前を外しました");
    EXPECT_EQ(banner.text()->text(), "名前を外しました");
    EXPECT_TRUE(banner.closeButton()->isVisibleTo(&row));
    // The notice clears itself; the lasting state shows again and stays.
    QElapsedTimer timer;
    timer.start();
    // Leaves as soon as the notice is gone and gives up after ten seconds, so a slow machine has
    // time to spare and a fast one doesn't wait.
    while (f.browser().notice() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_FALSE(f.browser().notice());
    EXPECT_EQ(banner.text()->text(), "読み取り専用: このフォルダには書き込めません: /x");
    // More than twice the notice's 100 ms. A timer that wrongly applied to the standing notice
    // would have fired by now.
    waitMilliseconds(250);
    EXPECT_TRUE(banner.isVisibleTo(&row));
    EXPECT_EQ(f.browser().standingNotice(), "読み取り専用: このフォルダには書き込めません: /x");
    // With neither kind of notice left the whole row hides, so it takes no space.
    f.browser().setStandingNotice(std::nullopt);
    EXPECT_FALSE(row.isVisible());
}

TEST(PlainTextTests, OutsideNamesMakeNoShortcutAndNoMarkup) {
    struct Case {
        QString text;
        QString shown;
    };
    // Each ampersand is doubled, whatever stands around it: one becomes two and two become four.
    // Qt shows a doubled one as a single character, where a lone one would vanish and underline
    // the next letter.
    for (const auto& c : {Case{"営業部 & 開発部", "営業部 && 開発部"}, Case{"A&&B", "A&&&&B"},
                          Case{"&", "&&"}, Case{"なし", "なし"}}) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(mnemonicText(c.text), c.shown);
        QPushButton button(mnemonicText(c.text));
        EXPECT_TRUE(QKeySequence::mnemonic(button.text()).isEmpty());
    }

    // Where the browser shows names from outside.
    ViewFixture f;
    const std::string source = "営業部 & 開発部";
    FixtureConversation c;
    c.source = source;
    c.title = "<b>予算</b> & 計画";
    const auto id = f.add(c);
    f.h.service->extraTitles = {"R&D に送る"};
    f.browser().reload();
    SidebarFilters sidebar(f.browser());
    QCheckBox* box = nullptr;
    // The box is looked up by the property that holds the raw name, since its visible text has
    // been escaped and would not compare equal.
    for (QCheckBox* candidate : sidebar.sourcesSection()->findChildren<QCheckBox*>())
        if (candidate->property("source").toString() == QString::fromStdString(source))
            box = candidate;
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(QKeySequence::mnemonic(box->text()).isEmpty()) << box->text().toStdString();
    // text() returns a copy, so undoing the escape here doesn't change the box. The result has to
    // be the original name, which shows that nothing else was altered.
    EXPECT_EQ(box->text().replace("&&", "&"), QString::fromStdString(source));

    ConversationListView list(f.browser(), "Quillmere");
    const auto conversation = f.store().conversation(id);
    ASSERT_TRUE(conversation);
    std::unique_ptr<QMenu> menu(list.menu(*conversation));
    // Without this flag the test would pass when the entry is missing, because the loop would then
    // check nothing.
    bool found = false;
    for (const QAction* action : menu->actions())
        if (action->text().replace("&&", "&") == "R&D に送る") {
            found = true;
            EXPECT_TRUE(QKeySequence::mnemonic(action->text()).isEmpty());
        }
    EXPECT_TRUE(found);
}

TEST(BrowserWindowTests, PanesFollowSelectionAndRevision) {
    ViewFixture f;
    testing::seedBrowserLibrary(f.store(), f.h.now);
    f.browser().reload();
    ConversationBrowserView window(f.browser(), f.defaults, "Quillmere",
                                   "上の検索欄で、すべての録音を横断して探せます");
    EXPECT_TRUE(labelTexts(*window.detailColumn()).contains("会話を選んでください"));
    EXPECT_TRUE(labelTexts(*window.detailColumn())
                    .contains("上の検索欄で、すべての録音を横断して探せます"));
    EXPECT_TRUE(labelTexts(*window.inspectorColumn()).contains("会話を選ぶと、ここに出ます"));
    const auto id = quillmere::testing::item(f.browser().conversations(), 0).id;
    // The pane's identity is the conversation's id and the detail revision, joined by a dash. A
    // new selection starts here with revision 0.
    f.browser().setSelection(id);
    EXPECT_EQ(window.paneIdentity(), QString("%1-0").arg(id));
    const ConversationDetailView* before = window.detail();
    ASSERT_NE(before, nullptr);
    // The conversation stays the same and the revision changes, which replaces the detail view
    // with a new object. The old pointer is only compared afterwards and must not be dereferenced.
    f.browser().setDetailRevision(3);
    EXPECT_EQ(window.paneIdentity(), QString("%1-3").arg(id));
    EXPECT_NE(window.detail(), before);
    EXPECT_EQ(window.searchField()->placeholderText(), "会話を検索（2文字から）");
}

TEST(BrowserWindowTests, PanelChoiceIsRemembered) {
    ViewFixture f;
    {
        // The inner scope closes the first window before the settings are opened again. Two clicks
        // open and close the panel, so the last choice written is closed.
        ConversationBrowserView window(f.browser(), f.defaults, "Quillmere", "");
        EXPECT_FALSE(window.panelShown());
        EXPECT_EQ(window.panelToggle()->toolTip(), "要約と議事録のパネルを開く");
        window.panelToggle()->click();
        EXPECT_TRUE(window.panelShown());
        EXPECT_EQ(window.panelToggle()->toolTip(), "要約と議事録のパネルを閉じる");
        window.panelToggle()->click();
    }
    // A second object on the same file plays the part of the next start of the application.
    UserDefaults reopened(std::make_unique<QSettings>(
        QString::fromStdString((f.dir / "defaults.ini").string()), QSettings::IniFormat));
    ConversationBrowserView again(f.browser(), reopened, "Quillmere", "");
    EXPECT_FALSE(again.panelShown());
}

TEST(BrowserWindowTests, SidebarShowsCustomDaysOnlyForThatPeriodAndSaysWhenNoSourcesAreKnown) {
    ViewFixture f;
    SidebarFilters sidebar(f.browser());
    // The pickers are checked with isVisible(), which is true only when the parents are on screen
    // as well.
    sidebar.show();
    EXPECT_NE(sidebar.sourcesSection()->findChild<QLabel*>("noSources"), nullptr);
    EXPECT_TRUE(sidebar.sourcesSection()->findChildren<QCheckBox*>().isEmpty());
    EXPECT_FALSE(sidebar.fromPicker()->isVisible());
    // The period buttons carry the enum's values as their ids, so the cast finds the right one.
    // Changing the numbers of Period and not the ids would break this.
    sidebar.periods()->button(static_cast<int>(Period::custom))->click();
    EXPECT_EQ(f.browser().period(), Period::custom);
    EXPECT_TRUE(sidebar.fromPicker()->isVisible());
    EXPECT_TRUE(sidebar.toPicker()->isVisible());
    sidebar.periods()->button(static_cast<int>(Period::week))->click();
    EXPECT_FALSE(sidebar.fromPicker()->isVisible());
    testing::seedBrowserLibrary(f.store(), f.h.now);
    f.browser().reload();
    QCoreApplication::processEvents();
    // The boxes are read only after events have been processed, because the section starts without
    // boxes and gets one for each source that the reload finds.
    const auto boxes = sidebar.sourcesSection()->findChildren<QCheckBox*>();
    ASSERT_EQ(boxes.size(), 2);
    boxes[1]->click();
    EXPECT_EQ(f.browser().selectedSources(), std::set<std::string>{"書斎の Mac"});
}

TEST(SymbolsTests, EverySymbolOfTheViewsHasADrawing) {
    for (const char* name :
         {"play.fill", "pause.fill", "gobackward.10", "goforward.10", "xmark", "pencil",
          "doc.on.clipboard", "list.bullet.rectangle", "sidebar.trailing", "text.bubble",
          "text.alignleft", "exclamationmark.triangle.fill", "speaker.slash", "waveform",
          "play.circle", "magnifyingglass"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Symbols::themeName(name).isEmpty());
        // Drawn in black and in white, since the symbol has to follow the panel's text colour
        // instead of bringing its own.
        for (const QColor ink : {QColor(Qt::black), QColor(Qt::white)}) {
            const QImage image = Symbols::drawSVG(Symbols::fallbackSVG(name), 32, ink);
            ASSERT_FALSE(image.isNull());
            int inked = 0;
            // The alpha test comes first because a clear pixel is stored as zero and would count
            // as black ink. Half-covered edge pixels are left out, and more than 15 solid ones
            // mean that something was drawn.
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 32; ++x)
                    if (qAlpha(image.pixel(x, y)) > 128 &&
                        QColor(image.pixel(x, y)).lightness() == ink.lightness())
                        ++inked;
            EXPECT_GT(inked, 15);  // drawn in the ink colour, whatever the panel
        }
        EXPECT_FALSE(Symbols::icon(name).isNull());
    }
    // Unknown names and broken markup give a null image or icon, so a caller can test for it.
    EXPECT_TRUE(Symbols::icon("no.such.symbol").isNull());
    EXPECT_TRUE(Symbols::drawSVG("<svg><oops", 16, Qt::black).isNull());
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

TEST(SegmentRowTests, AClickBesideTheTextPlaysOnlyWhenPlayable) {
    Segment segment;
    segment.id = 4;
    segment.start = 12;
    segment.text = "短い";
    for (const bool playable : {true, false}) {
        SCOPED_TRACE(playable);
        int taps = 0;
        // The second flag is the playable one, the only one that differs between the two passes.
        // The row reports a click through the callback and doesn't know the player.
        SegmentRow row(segment, {}, {false, playable, false, false}, [&] { ++taps; });
        row.resize(500, 40);
        row.show();
        // Far right of the row, beyond the end of its short text.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(495, 20), QPointF(495, 20),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(495, 20), QPointF(495, 20),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        // sendEvent() delivers at once and doesn't take ownership, so events on the stack are
        // fine. Both halves are sent, as a click is a press followed by a release; x = 495 lies
        // inside the 500-pixel row but far past its two characters.
        QCoreApplication::sendEvent(&row, &press);
        QCoreApplication::sendEvent(&row, &release);
        EXPECT_EQ(taps, playable ? 1 : 0);
        EXPECT_EQ(row.toolTip(), playable ? "クリックでこの位置から再生" : "");
    }
}

TEST(DetailViewTests, RefusedKindIsNotShownAsSaved) {
    ViewFixture f;
    testing::seedBrowserLibrary(f.store(), f.h.now);
    f.browser().reload();
    const auto id = quillmere::testing::item(f.browser().conversations(), 0).id;
    ConversationDetailView view(f.browser(), id, f.defaults);
    view.show();
    auto* kind = view.header()->findChild<QComboBox*>("kindPicker");
    ASSERT_NE(kind, nullptr);
    f.h.service->refuseWith = "権限がありません";
    // The index is set and activated() is emitted by hand, as setCurrentIndex() alone doesn't
    // count as the user's choice.
    kind->setCurrentIndex(1);
    emit kind->activated(1);
    EXPECT_EQ(view.conversation()->kind, ConversationKind::conversation);
    // A refused change has to put the picker back as well. The widget already shows the new entry
    // by then, so leaving it alone would make the change look saved.
    EXPECT_EQ(kind->currentText(), "会話");
    EXPECT_EQ(f.browser().notice(), "種類を変えられませんでした: 権限がありません");
    f.h.service->refuseWith.reset();
    kind->setCurrentIndex(2);
    emit kind->activated(2);
    EXPECT_EQ(view.conversation()->kind, ConversationKind::voicememo);
    // The edit right is read when the view is built, so a new view is needed. It leaves the picker
    // and the title button out instead of disabling them.
    f.h.service->editable = false;
    ConversationDetailView readOnly(f.browser(), id, f.defaults);
    readOnly.show();
    EXPECT_EQ(readOnly.header()->findChild<QComboBox*>("kindPicker"), nullptr);
    EXPECT_EQ(readOnly.header()->findChild<QAbstractButton*>("editTitle"), nullptr);
}

TEST(DetailViewTests, EmptyTranscriptSaysWhy) {
    ViewFixture f;
    const auto waiting = f.add(FixtureConversation{});
    f.setStage(waiting, Stage::transcribe);
    const auto silent = f.add(FixtureConversation{});
    // A recording whose transcription failed is still at that stage, but nothing waits for it
    // until the user tries again: its detail must not say it waits.
    const auto failed = f.add(FixtureConversation{});
    f.setStage(failed, Stage::transcribe);
    // The error is stored on the recording, like the stage, so it too goes through the link table.
    // This conversation now has both the waiting stage and an error, and the error has to win.
    f.store().db.execute("UPDATE recordings SET error = ? WHERE id IN (SELECT recording_id FROM "
                         "conversation_recordings WHERE conversation_id = ?)",
                         {std::string("音声ファイルを読めませんでした"), failed});
    struct Case {
        std::int64_t id;
        QString title;
        QString body;
        QString failure;  // the failure line, empty where none may show
    };
    const QString waits = "文字起こし待ちです";
    // Stage and error together choose the text: waiting alone promises a result, an error explains
    // why none will come, and with neither the transcript is simply empty.
    for (const Case& c :
         {Case{waiting, waits, "処理が終わるとここに出ます", ""},
          Case{silent, "文字がありません", "声が聞き取れなかったか、処理に失敗しました", ""},
          Case{failed, "文字がありません", "処理に失敗したため、文字にできていません",
               "処理に失敗しました: 音声ファイルを読めませんでした"}}) {
        SCOPED_TRACE(c.title.toStdString());
        ConversationDetailView view(f.browser(), c.id, f.defaults);
        view.show();
        QCoreApplication::processEvents();  // widgets added to a shown view show a moment later
        const QStringList texts = labelTexts(view);
        EXPECT_TRUE(texts.contains(c.title)) << texts.join(" | ").toStdString();
        EXPECT_TRUE(texts.contains(c.body)) << texts.join(" | ").toStdString();
        EXPECT_TRUE(texts.contains("音声がありません"));  // the audio line
        const auto* failure = view.findChild<QLabel*>("failure");
        if (c.failure.isEmpty()) {
            EXPECT_EQ(failure, nullptr);
        } else {
            // The line must exist before its text is read, so this stops the test where the others
            // only record a failure.
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(failure->text(), c.failure);
            EXPECT_FALSE(texts.contains(waits));
            // Searched in the joined texts, so that the promise is also caught as part of a longer
            // sentence.
            EXPECT_FALSE(texts.join(" ").contains("処理が終わると"));
        }
    }
}

TEST(DetailViewTests, AFailureLineOffersWhatTheServiceCanDoAboutItToThoseWhoMayEdit) {
    ViewFixture f;
    const auto failed = f.add(FixtureConversation{});
    f.store().db.execute("UPDATE recordings SET error = ? WHERE id IN (SELECT recording_id FROM "
                         "conversation_recordings WHERE conversation_id = ?)",
                         {std::string("言語データが入っていません"), failed});
    // Set before the view is built, because the view asks the service what it can do about the
    // failure.
    f.h.service->failureTitles = {"やり直す"};
    {
        ConversationDetailView view(f.browser(), failed, f.defaults);
        view.show();
        QCoreApplication::processEvents();
        const auto buttons = view.findChildren<QPushButton*>("failureAction");
        ASSERT_EQ(buttons.size(), 1);
        EXPECT_EQ(buttons[0]->text(), "やり直す");
        buttons[0]->click();
        // The action is run with the conversation's id, and once for one click.
        EXPECT_EQ(f.h.service->failureActionsRun, std::vector<std::int64_t>{failed});
    }
    f.h.service->editable = false;
    ConversationDetailView readOnly(f.browser(), failed, f.defaults);
    readOnly.show();
    QCoreApplication::processEvents();
    // A reader without the edit right still learns that processing failed. Only the button goes.
    EXPECT_NE(readOnly.findChild<QLabel*>("failure"), nullptr);
    EXPECT_TRUE(readOnly.findChildren<QPushButton*>("failureAction").isEmpty());
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

/// A conversation of `count` lines, two seconds apart; every tenth line is long enough to wrap.
std::int64_t manyLines(ViewFixture& f, int count) {
    FixtureConversation c;
    c.duration = count * 2.0;
    for (int i = 0; i < count; ++i) {
        std::string text = "行 " + std::to_string(i) + (i % 3 ? " りんご" : " みかん");
        if (i % 10 == 0)
            for (int k = 0; k < 12; ++k)
                text += " 長い発言が続きます long words keep going";
        c.lines.push_back(FixtureLine(i * 2.0, i * 2.0 + 1.5, text, i % 4 ? "花子" : "太郎"));
    }
    return f.add(c);
}

TEST(TranscriptViewTests, AKeystrokeMarksTheRowsInViewInPlaceAfterTheDebounce) {
    ViewFixture f;
    const auto id = manyLines(f, 400);
    ConversationDetailView view(f.browser(), id, f.defaults);
    view.resize(700, 600);
    view.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(view.transcriptModel().rowCount(), 400);
    // Keeps a copy of the row pointers. Comparing it later shows that the same widgets stand in
    // the same order.
    const std::vector<SegmentRow*> before = view.rows();
    ASSERT_FALSE(before.empty());
    EXPECT_LT(before.size(), 40u);  // only the lines in view have widgets
    const int made = view.transcript()->rowsMade();
    // A QPointer turns null when its widget is deleted. Comparing addresses alone could miss a row
    // that was deleted and replaced by a new one at the same address.
    std::vector<QPointer<SegmentRow>> watched(before.begin(), before.end());

    f.browser().setQuery("りんご");
    for (SegmentRow* row : before)  // typing goes on: nothing is marked yet
        EXPECT_TRUE(row->marked().ranges.empty());
    // Marking waits for the same delay as the search, so a fast typist doesn't make the rows
    // repaint for each letter.
    f.h.advance(ConversationBrowser::searchDelay);
    QCoreApplication::processEvents();
    EXPECT_EQ(view.rows(), before);
    // The counter of rows made hasn't moved, so the marks were set on the existing widgets. Making
    // them again would cost time and could disturb what the user is doing in a row.
    EXPECT_EQ(view.transcript()->rowsMade(), made);
    for (const auto& row : watched)
        ASSERT_TRUE(row);  // none was deleted and made again
    int marked = 0;
    for (SegmentRow* row : before) {
        const bool has = row->segment().text.find("りんご") != std::string::npos;
        EXPECT_EQ(!row->marked().ranges.empty(), has) << row->segment().text;
        marked += has;
    }
    // Guards the loop above: with no matching line in view, its comparison would hold without a
    // single mark having been made.
    EXPECT_GT(marked, 0);

    // Two quick keystrokes mark once, for the last text.
    f.browser().setQuery("みか");
    // The second text arrives 100 ms after the first and starts the delay again, so the shorter
    // text is never applied.
    f.h.advance(std::chrono::milliseconds(100));
    f.browser().setQuery("みかん");
    f.h.advance(ConversationBrowser::searchDelay);
    EXPECT_EQ(view.transcriptModel().terms(), std::vector<std::string>{"みかん"});
    EXPECT_EQ(view.rows(), before);
}

TEST(TranscriptViewTests, RowsAreMeasuredAsTheyLayThemselvesOutAndNeverOverlap) {
    ViewFixture f;
    const auto id = manyLines(f, 60);
    ConversationDetailView view(f.browser(), id, f.defaults);
    // The narrow width makes the long lines wrap into more rows of text than the wide one, so
    // heights measured for the first size are wrong for the second and have to be replaced.
    for (const QSize size : {QSize(420, 500), QSize(900, 700)}) {
        SCOPED_TRACE(size.width());
        view.resize(size);
        view.show();
        QCoreApplication::processEvents();
        TranscriptView& transcript = *view.transcript();
        // First, middle and last line, so both ends of the scroll range are covered, where a line
        // can't reach the middle of the view.
        for (const int target : {0, 30, 59}) {
            transcript.centre(target, false);
            QCoreApplication::processEvents();
            const std::vector<SegmentRow*> rows = transcript.rows();
            ASSERT_FALSE(rows.empty());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                SegmentRow* row = rows[i];
                const int index = *view.transcriptModel().rowOf(row->segment().id);
                // Three heights have to agree: what the widget asks for at its width, what it was
                // given, and what the view has on record. If they drift apart, text is cut off or
                // gaps appear.
                EXPECT_EQ(row->geometry().height(), row->heightForWidth(row->width()))
                    << row->segment().text;
                EXPECT_EQ(transcript.rowRect(index).height(), row->height());
                if (i > 0) {
                    // QRect::bottom() is the last pixel row inside the rectangle, so for rows that
                    // touch it is one less than the next row's top.
                    EXPECT_LE(rows[i - 1]->geometry().bottom(), row->geometry().top());
                }
            }
            EXPECT_NE(transcript.rowWidget(target), nullptr);
        }
    }
}

TEST(TranscriptViewTests, RowsOutOfViewAreMeasuredWhileIdleAndTheRowsInViewKeepTheirPlace) {
    ViewFixture f;
    const auto id = manyLines(f, 3000);
    ConversationDetailView view(f.browser(), id, f.defaults);
    view.resize(500, 600);
    view.show();
    // Delivers the posted events without running the event loop as processEvents() does, so the
    // measuring left for idle time isn't finished by the assertion below.
    QCoreApplication::sendPostedEvents();
    TranscriptView& transcript = *view.transcript();
    transcript.centre(2000, false);
    ASSERT_TRUE(transcript.measuring());  // 3,000 rows are not measured at once
    SegmentRow* inView = transcript.rowWidget(2000);
    ASSERT_NE(inView, nullptr);
    const int y = inView->y();
    while (transcript.measureSome(5)) {
    }
    EXPECT_EQ(transcript.rowWidget(2000), inView);
    EXPECT_EQ(inView->y(), y);
    const int width = transcript.rowRect(0).width();
    const int line = SegmentRow::lineHeight(true);
    for (const int row : {0, 1, 10, 500, 2999})
        EXPECT_EQ(
            transcript.rowRect(row).height(),
            SegmentRow::measuredHeight(qs(view.segments()[static_cast<std::size_t>(row)].text),
                                       true, width, transcript.viewport()->font(), line))
            << row;
}

TEST(TranscriptViewTests, TheModelReportsOnlyTheRowsWhoseMarkChanged) {
    TranscriptModel model;
    // The ids start at 100, so an id can't be mistaken for a row number: id 101 is row 1.
    std::vector<Segment> segments(5);
    for (int i = 0; i < 5; ++i) {
        segments[static_cast<std::size_t>(i)].id = 100 + i;
        segments[static_cast<std::size_t>(i)].start = i;
    }
    model.setSegments(segments);
    // Each entry is the first and last row of one report, which shows how much the model asks its
    // views to refresh.
    std::vector<std::pair<int, int>> changes;
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& a, const QModelIndex& b) {
                         changes.emplace_back(a.row(), b.row());
                     });
    model.setCurrent(101, std::nullopt);
    EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{1, 1}}));
    changes.clear();
    // The current line moves from row 1 to row 3, so exactly those two rows are reported, the one
    // that loses the mark and the one that gets it. Two single-row reports spare row 2 in between.
    model.setCurrent(103, 0);  // an id that is no row changes nothing
    EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{1, 1}, {3, 3}}));
    EXPECT_TRUE(model.isCurrent(3));
    EXPECT_FALSE(model.isCurrent(1));
    changes.clear();
    // New terms can affect each row, hence one report for rows 0 to 4. Setting the same terms
    // again reports nothing, which spares a repaint.
    model.setTerms({"x"});
    model.setTerms({"x"});
    EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{0, 4}}));
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

/// A bar on screen for a 100-second conversation whose audio the player holds, paused at 0.
struct SliderFixture {
    // The fixture comes first and the bar last, so the bar is destroyed while the browser it
    // refers to still exists.
    ViewFixture f;
    std::int64_t id = 0;
    std::unique_ptr<PlayerBar> bar;

    explicit SliderFixture(bool held = true) {
        FixtureConversation c;
        c.duration = 100;
        id = f.add(c);
        f.giveAudio(id, 100);
        bar = std::make_unique<PlayerBar>(f.browser(), id, f.h.service->statuses[id], 100);
        bar->resize(800, 60);
        bar->show();
        QCoreApplication::processEvents();
        // Without this step the player holds nothing and the bar is in the state before first use.
        // The path has to be the one that giveAudio() registered.
        if (held)
            f.browser().player().load("/fake/" + std::to_string(id) + ".m4a", id, 0);
    }
    AudioPlayer& player() { return f.browser().player(); }
    QSlider& slider() { return *bar->slider(); }
    QRect groove() {
        // QSlider::initStyleOption() is protected, so the test fills in the fields that the style
        // needs for the geometry. The range and position must match the slider's.
        QStyleOptionSlider option;
        option.initFrom(&slider());
        option.orientation = Qt::Horizontal;
        option.minimum = slider().minimum();
        option.maximum = slider().maximum();
        option.sliderPosition = slider().sliderPosition();
        return slider().style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove,
                                                &slider());
    }
    // The fraction is measured along the groove, not the widget, because a style may leave a
    // margin at the ends. The conversation lasts 100 seconds, so 0.3 means 30 seconds.
    void clickAt(double fraction) {
        const QRect track = groove();
        QTest::mouseClick(
            &slider(), Qt::LeftButton, {},
            QPoint(track.x() + static_cast<int>(fraction * track.width()), track.center().y()));
    }
};

TEST(SeekSliderTests, AClickOnTheTrackSeeksThere) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held);
        SliderFixture s(held);
        // Puts the handle far to the right of the click. A plain QSlider may answer a click on the
        // track with one page step towards it, which from here would not end near 30 seconds.
        s.slider().setValue(80000);  // wherever the slider shows, the click counts
        s.clickAt(0.3);
        EXPECT_EQ(s.player().conversationID(), s.id);
        // The tolerance of one second takes up the rounding of the click to a whole pixel.
        EXPECT_NEAR(s.player().currentTime(), 30, 1);
        // Held and paused stays paused; a bar whose conversation was not in the player starts it.
        EXPECT_EQ(s.player().isPlaying(), !held);
        EXPECT_EQ(s.slider().value(), std::lround(s.player().currentTime() * 1000));
        s.clickAt(0.5);
        EXPECT_NEAR(s.player().currentTime(), 50, 1);
    }
}

TEST(SeekSliderTests, KeysSeekThePlayerAndTheSliderShowsWhereItWent) {
    SliderFixture s;
    s.player().seek(50);
    s.slider().setFocus();
    struct Case {
        Qt::Key key;
        double expected;
    };
    // Each case starts where the one before ended, beginning at 50 seconds, so their order
    // matters. Arrow keys move by five seconds and stop at 0 and 100. PageUp moves nothing, which
    // is why it expects the same 5 as the step before it.
    for (const Case c : {Case{Qt::Key_Right, 55}, Case{Qt::Key_Right, 60}, Case{Qt::Key_Left, 55},
                         Case{Qt::Key_End, 100}, Case{Qt::Key_Right, 100}, Case{Qt::Key_Home, 0},
                         Case{Qt::Key_Left, 0}, Case{Qt::Key_Up, 5}, Case{Qt::Key_PageUp, 5},
                         Case{Qt::Key_Down, 0}}) {
        SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
        QTest::keyClick(&s.slider(), c.key);
        EXPECT_DOUBLE_EQ(s.player().currentTime(), c.expected);
        // The slider shows the player's time in milliseconds, also at the ends, so it can't run
        // ahead of a step that was cut short.
        EXPECT_EQ(s.slider().value(), std::lround(c.expected * 1000));
    }
    EXPECT_FALSE(s.player().isPlaying());
}

TEST(SeekSliderTests, TheSliderFollowsThePlayerAndTheWheelMovesNothing) {
    SliderFixture s;
    s.player().seek(42);
    EXPECT_EQ(s.slider().value(), 42000);
    EXPECT_EQ(s.bar->positionLabel()->text(), "0:42");
    // Skipping is relative: 42 + 10 = 52 seconds, or 52000 on the slider.
    s.player().skip(10);
    EXPECT_EQ(s.slider().value(), 52000);
    // One ordinary notch of a wheel is 120. The slider ignores it, so scrolling with the pointer
    // over the bar doesn't move the play head.
    QWheelEvent wheel(QPointF(100, 10), s.slider().mapToGlobal(QPointF(100, 10)), {}, {0, 120},
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&s.slider(), &wheel);
    EXPECT_EQ(s.slider().value(), 52000);
    EXPECT_EQ(s.player().currentTime(), 52);
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

/// The text a help text shows: Qt reads it as rich text whenever it guesses markup.
QString shownToolTip(const QString& toolTip) {
    if (!Qt::mightBeRichText(toolTip))
        return toolTip;
    // Goes the same way as Qt would: text taken for markup is parsed, and what remains is what the
    // user sees. An escaped name comes back as written, while a raw "a<br>b" would come back as
    // two lines and fail the comparison.
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

// Tags, an entity, a line break and a link each break in their own way when read as markup. The
// last name has none of these and must not change either.
const QStringList markupNames{"<b>x</b><img src=\"a.png\">", "R&D &amp; 会議室", "a<br>b",
                              "<a href=\"https://example.com\">リンク</a>", "普通の名前"};

TEST(ToolTipTests, SourceNamesWithMarkupShowLiterally) {
    ViewFixture f;
    for (const QString& name : markupNames) {
        FixtureConversation c;
        c.source = name.toStdString();
        f.add(c);
    }
    f.browser().reload();
    SidebarFilters sidebar(f.browser());
    sidebar.show();
    QCoreApplication::processEvents();
    QStringList shown;
    // The tooltip is read instead of the box's text, because the text has its ampersands doubled.
    for (const QCheckBox* box : sidebar.sourcesSection()->findChildren<QCheckBox*>())
        shown << shownToolTip(box->toolTip());
    // Both lists are sorted, since the test is about the names and not about the order of the
    // boxes.
    shown.sort();
    QStringList expected = markupNames;
    expected.sort();
    EXPECT_EQ(shown, expected);
}

TEST(ToolTipTests, ElidedLabelsShowFileNamesWithMarkupLiterally) {
    // The extra name has loose comparison signs and a line break, which must survive instead of
    // collapsing into a space as in HTML.
    for (const QString& name : markupNames + QStringList{"1 < 2 & 3 > 2\n二行目"}) {
        SCOPED_TRACE(name.toStdString());
        ElidedLabel label(name);
        EXPECT_EQ(shownToolTip(label.toolTip()), name);
        EXPECT_EQ(label.textFormat(), Qt::PlainText);
        EXPECT_EQ(shownToolTip(plainToolTip(name)), name);
    }
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

TEST(ConversationListTests, AMinutesHitShowsItsMatchedLineAsPlainText) {
    ViewFixture f;
    testing::seedBrowserLibrary(f.store(), f.h.now);
    f.browser().reload();
    ConversationResult result;
    result.conversation = quillmere::testing::item(f.browser().conversations(), 0);
    SearchHit minutes;
    minutes.kind = HitKind::minutes;
    // Takes the whole minutes text as the hit, so the row has to find the matching line itself.
    // Both the conversation and its minutes are dereferenced, which relies on the first seeded
    // conversation having minutes.
    minutes.text = *f.store().conversation(result.conversation.id)->minutes;
    result.hits = {minutes};
    ResultRow row(f.browser(), result, {"締め切り"});
    ASSERT_EQ(row.hitButtons().size(), 1u);
    auto* text = quillmere::testing::item(row.hitButtons(), 0)->findChild<MarkedLabel*>("text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "締め切りは金曜日（0:12）");
    ASSERT_EQ(text->marked().ranges.size(), 1u);
    // The mark starts at the beginning of the shown line and covers the four characters of the
    // term. It refers to that line and not to the place in the full minutes.
    EXPECT_EQ(text->marked().ranges[0], (HighlightRange{0, 4}));
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

TEST(TrayPictureTests, EveryTraySymbolStandsOutOnDarkAndLightPanels) {
    // The symbols of both applications' tray icons.
    for (const char* name : {"text.bubble", "text.bubble.fill", "record.circle",
                             "exclamationmark.triangle", "waveform.circle.fill", "pause.circle"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(settingsSVG(name).isEmpty());
        const QIcon icon = trayPicture(name);
        ASSERT_FALSE(icon.isNull());
        // Two dark and two light panels. An icon made for one kind would fade into the other, so
        // each symbol is painted over all four.
        for (const QColor panel : {QColor(0x1e, 0x1e, 0x1e), QColor(0x2b, 0x2b, 0x40),
                                   QColor(0xf4, 0xf4, 0xf4), QColor(Qt::white)}) {
            QImage shown(22, 22, QImage::Format_ARGB32_Premultiplied);
            shown.fill(panel);
            QPainter painter(&shown);
            icon.paint(&painter, shown.rect());
            // The painter has to be finished before the image is read.
            painter.end();
            int standing = 0, glyph = 0;
            for (int y = 0; y < 22; ++y)
                for (int x = 0; x < 22; ++x) {
                    const QColor c = shown.pixelColor(x, y);
                    // A pixel stands out if its lightness differs clearly, or if its hue does and
                    // it is strongly coloured. The saturation condition is needed because the hue
                    // of a grey pixel means nothing: QColor reports -1 for it.
                    standing += std::abs(c.lightness() - panel.lightness()) > 60 ||
                                (std::abs(c.hue() - panel.hue()) > 40 && c.saturation() > 120);
                    glyph += c.lightness() > 230 && c.saturation() < 40;
                }
            // A third of 22 × 22 = 484 pixels is 161, so more than that has to differ from the
            // panel. A thin outline would not reach it; a filled shape does.
            EXPECT_GT(standing, 22 * 22 / 3) << panel.name().toStdString();
            EXPECT_GT(glyph, 10) << panel.name().toStdString();  // the white symbol is there
        }
    }
}

}  // namespace
}  // namespace quillmere
