/*
 * Drives the import window and the importing settings page with synthetic drops and button clicks,
 * and checks what reaches the importer, the stored settings, the folder watcher and the widgets.
 * Both views sit on one AppModel: a click edits the model, the model saves and signals, and each
 * view redraws from it, so a change made in one must appear in the other. File and folder dialogs
 * and the importer are replaced through the fixture's environment before make(). Most widgets are
 * never shown, so visibility is asked relative to their parent.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>

#include <cstdlib>
#include <fstream>

#include "AppModelFixture.hpp"
#include "QuillmereApp/Settings/ImportingSettingsPage.hpp"
#include "QuillmereApp/Views/ImportView.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Import/FolderWatcher.hpp"
#include "QuillmerePipeline/Import/ImportError.hpp"
#include "QuillmereUI/Views/BrowserWindow.hpp"
#include "QuillmereUI/Widgets/ElidedLabel.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// The single byte is no audio. That is enough here because the importer is replaced, and the tests
// show that files are picked from a drop by name, not by content.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

/// A model with an importer that only notes the files it is given.
struct ViewFixture {
    AppModelFixture f;
    // Filled in the order the importer is called, so comparing it with a list also checks the
    // order of a drop.
    std::vector<fs::path> imported;
    std::vector<std::string> folderMessages;
    // What the folder dialog returns; empty stands for a dialog the user cancelled.
    std::optional<fs::path> chosenFolder;

    // Both functions capture `this`, so a fixture must stay where it was built and may not be
    // copied or moved. A test that needs another importer or chooser assigns it after this
    // constructor and before make().
    ViewFixture() {
        f.environment.importFile = [this](const std::shared_ptr<Store>&, const fs::path& file,
                                          const std::string&, SourceKind,
                                          const AppSettings&) { imported.push_back(file); };
        f.environment.chooser.folder = [this](const std::string& message) {
            folderMessages.push_back(message);
            return chosenFolder;
        };
    }
};

// Plays a whole drag: the enter event first, then the drop with the same data. sendEvent delivers
// directly and returns after the handler, so `mime` on the stack outlives both events. The
// expectations inside mean that every caller also checks that the target accepts the drag, even
// when nothing will be imported.
void sendDrop(QWidget& target, const std::vector<fs::path>& paths) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const auto& path : paths)
        urls << QUrl::fromLocalFile(QString::fromStdString(path.string()));
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &drop);
    EXPECT_TRUE(drop.isAccepted());
}

// A missing error and an empty one differ: {} means no failure, while "" still counts as one, as
// the second case of the table below relies on.
Recording recording(std::int64_t id, Stage stage, std::optional<std::string> error = {}) {
    Recording r;
    r.id = id;
    r.stage = stage;
    r.error = std::move(error);
    return r;
}

TEST(ImportViewTests, TheStatusColumnFollowsErrorProgressAndStage) {
    using Kind = ImportStatus::Kind;
    using Progress = std::map<std::int64_t, JobProgress>;
    struct Case {
        Recording recording;
        Progress progress;
        ImportStatus expected;
    };
    // Progress is keyed by recording id. This map holds id 1 only, so the same map serves as the
    // recording's own progress in some cases and as somebody else's in another.
    const Progress speakersRunning{{1, JobProgress{Stage::speakers, std::nullopt}}};
    // The cases fix the precedence. An error wins over everything: recording 1 with an error shows
    // the retry even while its progress is present, and a done recording with the error "" does
    // too. Next comes progress under the recording's own id, with its fraction if it has one. Only
    // then does the stage decide, so recording 2 waits although recording 1 is running.
    const Case cases[] = {
        {recording(1, Stage::transcribe, "壊れています"),
         speakersRunning,
         {Kind::retry, "やり直す", std::nullopt}},
        {recording(1, Stage::done, ""), {}, {Kind::retry, "やり直す", std::nullopt}},
        {recording(1, Stage::transcribe),
         {{1, {Stage::transcribe, 0.25}}},
         {Kind::running, "文字起こし中", 0.25}},
        {recording(1, Stage::summarize),
         {{1, {Stage::summarize, std::nullopt}}},
         {Kind::running, "要約中", std::nullopt}},
        {recording(1, Stage::speakers),
         speakersRunning,
         {Kind::running, "音声を保管中", std::nullopt}},
        {recording(1, Stage::extra),
         {{1, {Stage::extra, 0.5}}},
         {Kind::running, "音声を保管中", 0.5}},
        {recording(1, Stage::store),
         {{1, {Stage::store, 1.0}}},
         {Kind::running, "音声を保管中", 1.0}},
        {recording(2, Stage::speakers),
         speakersRunning,  // another recording's progress
         {Kind::waiting, "話者の聞き分け待ち", std::nullopt}},
        {recording(1, Stage::transcribe), {}, {Kind::waiting, "文字起こし待ち", std::nullopt}},
        {recording(1, Stage::summarize), {}, {Kind::waiting, "要約待ち", std::nullopt}},
        {recording(1, Stage::extra), {}, {Kind::waiting, "追加エンジン待ち", std::nullopt}},
        {recording(1, Stage::store), {}, {Kind::waiting, "音声の保管待ち", std::nullopt}},
        {recording(1, Stage::done), {}, {Kind::done, "完了", std::nullopt}},
    };
    for (const auto& c : cases) {
        // All cases fail on the same line; the stage and the expected text tell which one it was.
        SCOPED_TRACE(std::string(toRaw(c.recording.stage)) + " " + c.expected.text);
        EXPECT_EQ(ImportStatus::of(c.recording, c.progress), c.expected);
    }
}

TEST(ImportViewTests, AFolderDropImportsItsExpandedList) {
    ViewFixture v;
    TempDir dir;
    // Of the six files made here three must survive: the hidden file, the file below a hidden
    // folder and the text file are left out.
    touch(dir / "drop/one/a.wav");
    touch(dir / "drop/one/.hidden.wav");
    touch(dir / "drop/.secret/b.wav");
    touch(dir / "drop/two/three/c.mp3");
    touch(dir / "drop/notes.txt");
    touch(dir / "loose.m4a");
    auto& model = v.f.make();
    ImportView view(model);

    // A folder and a single file are dropped together. The folder is expanded in its place, so its
    // two files come before loose.m4a, and c.mp3 is found two levels down.
    sendDrop(*view.dropZone(), {dir / "drop", dir / "loose.m4a"});
    v.f.settle();

    EXPECT_EQ(v.imported, (std::vector<fs::path>{dir / "drop/one/a.wav",
                                                 dir / "drop/two/three/c.mp3", dir / "loose.m4a"}));
    EXPECT_EQ(model.browser().notice(), "3件を取り込みました");
    // The enter event marks the zone as a target; the drop has to take the mark away again.
    EXPECT_FALSE(view.dropZone()->targeted());
}

TEST(ImportViewTests, RefusedFilesStayListedWithTheirReasonUntilDismissed) {
    ViewFixture v;
    // Takes the place of the fixture's importer and notes the file before it may throw, so refused
    // files are listed in `imported` as well. The two kinds of ImportError give the two texts
    // expected below.
    v.f.environment.importFile = [&v](const std::shared_ptr<Store>&, const fs::path& file,
                                      const std::string&, SourceKind, const AppSettings&) {
        v.imported.push_back(file);
        const std::string name = file.filename().string();
        // A name with an ampersand and a tag: a widget that read its text as markup would change
        // it, and the list must show it as it is.
        if (name == "odd & <b>x.wav")
            throw ImportError::unreadable(name, "壊れているか、音声のファイルではありません");
        if (name == "again.wav")
            throw ImportError::duplicate(name);
    };
    TempDir dir;
    touch(dir / "good.wav");
    touch(dir / "odd & <b>x.wav");
    touch(dir / "again.wav");
    auto& model = v.f.make();
    ImportView view(model);
    // Found by object name, as the view offers no accessor used here. isVisibleTo asks whether the
    // box would be visible if the view were; isVisible would be false throughout, since the view
    // is never shown.
    auto* box = view.findChild<QWidget*>("refusedImports");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isVisibleTo(&view));

    sendDrop(*view.dropZone(), {dir / "good.wav", dir / "odd & <b>x.wav", dir / "again.wav"});
    v.f.settle();
    // One line for each refused file, in the order of the drop. good.wav was accepted and leaves
    // none.
    const std::vector<std::string> expected{
        "音声として読めません: odd & <b>x.wav（壊れているか、音声のファイルではありません）",
        "取り込み済みです: again.wav"};
    EXPECT_EQ(model.refusedImports(), expected);
    EXPECT_TRUE(box->isVisibleTo(&view));
    auto* list = box->findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text().toStdString(), expected[0]);  // checked: a constant of two

    // The notice line goes away; the list does not, and a later import adds to it.
    model.browser().setNotice(std::nullopt);
    // Another folder but the same file name, so the importer refuses it again. The two earlier
    // entries stay, which makes three.
    touch(dir / "more/again.wav");
    sendDrop(*view.dropZone(), {dir / "more/again.wav"});
    v.f.settle();
    EXPECT_EQ(model.refusedImports().size(), 3u);
    EXPECT_EQ(list->count(), 3);

    // The button empties the model's list, and the box hides because the list is empty; it keeps
    // no state of its own.
    box->findChild<QPushButton*>("dismissRefusedImports")->click();
    EXPECT_TRUE(model.refusedImports().empty());
    EXPECT_FALSE(box->isVisibleTo(&view));
}

TEST(ImportViewTests, ADropWithoutAudioSaysSoAndADropWithoutALibraryDoesNothing) {
    {
        ViewFixture v;
        TempDir dir;
        touch(dir / "notes.txt");
        auto& model = v.f.make();
        ImportView view(model);
        // A drop with nothing usable still ends in an answer to the user: the notice is set in the
        // model, and the view's own notice line repeats it.
        sendDrop(*view.dropZone(), {dir / "notes.txt"});
        v.f.settle();
        EXPECT_TRUE(v.imported.empty());
        EXPECT_EQ(model.browser().notice(), "音声ファイルが見つかりません");
        EXPECT_EQ(view.notice()->text()->text().toStdString(), "音声ファイルが見つかりません");
    }
    {
        ViewFixture v;
        // The library fails to open, so there is nothing to import into.
        v.f.environment.openStore = [](const AppPaths&) -> std::shared_ptr<Store> {
            throw std::runtime_error("開けません");
        };
        TempDir dir;
        touch(dir / "a.wav");
        auto& model = v.f.make();
        ImportView view(model);
        // All three ways in are tried: a drop, the file dialog and the voice memos. Each must do
        // nothing, without a notice. The drop zone still accepts the drag, as sendDrop expects.
        sendDrop(*view.dropZone(), {dir / "a.wav"});
        view.chooseFilesButton()->click();
        view.voiceMemosButton()->click();
        v.f.settle();
        EXPECT_TRUE(v.imported.empty());
        EXPECT_FALSE(model.browser().notice());
        EXPECT_TRUE(view.emptyListLabel()->isVisibleTo(&view));
    }
}

TEST(ImportViewTests, AnEmptyLibraryShowsTheEmptyListAndNoWatchedFolder) {
    ViewFixture v;
    auto& model = v.f.make();
    ImportView view(model);
    // An elided label may shorten what it draws, so the tests compare its full text, which does
    // not depend on the width.
    EXPECT_EQ(view.folderLabel()->fullText().toStdString(), "指定していません");
    EXPECT_FALSE(view.stopWatchingButton()->isVisibleTo(&view));
    EXPECT_TRUE(view.emptyListLabel()->isVisibleTo(&view));
    EXPECT_EQ(view.emptyListLabel()->text().toStdString(), "まだ何も取り込んでいません");
    EXPECT_EQ(view.jobList()->count(), 0);
    EXPECT_EQ(view.autoVoiceMemosSwitch()->toolTip().toStdString(),
              "ボイスメモのフォルダを5分おきに見て、新しい録音を取り込みます");
}

TEST(ImportViewTests, TheWatchedFolderButtonsEditAndStoreTheSetting) {
    ViewFixture v;
    TempDir dir;
    auto& model = v.f.make();
    ImportView view(model);

    // chosenFolder is still empty, so the dialog returns nothing: the setting stays "", and the
    // only trace is the message it was asked with.
    view.chooseFolderButton()->click();  // cancelled
    EXPECT_EQ(model.settings().watchFolder, "");
    EXPECT_EQ(v.folderMessages,
              std::vector<std::string>{
                  "見張るフォルダを選んでください（入った音声ファイルを自動で取り込みます）"});

    // One choice has to arrive in four places: the settings in memory, the stored settings, the
    // label, and the watcher, which now runs on the folder.
    v.chosenFolder = dir.path();
    view.chooseFolderButton()->click();
    v.f.settle();
    EXPECT_EQ(model.settings().watchFolder, dir.path().string());
    EXPECT_EQ(v.f.library.store().loadSettings().watchFolder, dir.path().string());
    EXPECT_EQ(view.folderLabel()->fullText().toStdString(), dir.path().string());
    EXPECT_TRUE(view.stopWatchingButton()->isVisibleTo(&view));
    EXPECT_TRUE(model.watcher()->isWatching());

    // Stopping stores an empty path. The empty path hides the button and ends the watching.
    view.stopWatchingButton()->click();
    v.f.settle();
    EXPECT_EQ(v.f.library.store().loadSettings().watchFolder, "");
    EXPECT_FALSE(view.stopWatchingButton()->isVisibleTo(&view));
    EXPECT_FALSE(model.watcher()->isWatching());
}

TEST(ImportViewTests, TheSwitchFollowsTheSettingsPageAndSavesItsOwnChanges) {
    ViewFixture v;
    auto& model = v.f.make();
    ImportView view(model);
    // Two widgets on the same model: neither knows the other, so a switch can only follow through
    // the model's settings.
    ImportingSettingsPage page(model);

    page.autoVoiceMemosSwitch()->click();
    v.f.settle();
    EXPECT_TRUE(view.autoVoiceMemosSwitch()->isChecked());
    EXPECT_TRUE(model.voiceMemoLoopRunning());

    // The way back, from the window to the page. Besides the other switch, the stored value and
    // the loop that looks for memos must follow.
    view.autoVoiceMemosSwitch()->click();
    v.f.settle();
    EXPECT_FALSE(page.autoVoiceMemosSwitch()->isChecked());
    EXPECT_FALSE(v.f.library.store().loadSettings().autoVoiceMemos);
    EXPECT_FALSE(model.voiceMemoLoopRunning());
}

TEST(ImportViewTests, RowsShowTheRecordingsWithTheirStatusAndRetry) {
    ViewFixture v;
    auto failed = v.f.library.newRecording();
    failed.originalName = "だめ.m4a";
    auto failedIDs = v.f.library.addRecording(failed);
    // The error is written with SQL before make(), so the first list of jobs the model loads
    // already has it.
    v.f.library.store().db.execute("UPDATE recordings SET error = '読めません' WHERE id = ?",
                                   {failedIDs.recordingID});
    v.f.library.addRecording();
    auto& model = v.f.make();
    ImportView view(model);
    ASSERT_EQ(view.jobList()->count(), 2);
    EXPECT_FALSE(view.emptyListLabel()->isVisibleTo(&view));

    // The search goes through every row and does not count on their order. Only the failed
    // recording offers a retry, so at most one button matches.
    QPushButton* retry = nullptr;
    for (int i = 0; i < view.jobList()->count(); ++i) {
        auto* row = view.jobList()->itemWidget(view.jobList()->item(i));
        for (auto* button : row->findChildren<QPushButton*>())
            if (button->text() == "やり直す")
                retry = button;
    }
    ASSERT_TRUE(retry);
    retry->click();
    v.f.settle();
    // The retry has to clear the error in the library, not just in the row: the jobs are read from
    // the model.
    for (const auto& job : model.jobs())
        EXPECT_FALSE(job.error);
    ASSERT_EQ(view.jobList()->count(), 2);
    for (int i = 0; i < view.jobList()->count(); ++i) {
        // The row widgets are looked up afresh, because the list may have replaced those found
        // above when the jobs were loaded again.
        auto* row = view.jobList()->itemWidget(view.jobList()->item(i));
        EXPECT_TRUE(row->findChildren<QPushButton*>().isEmpty());
    }
}

// The importing settings page.

TEST(ImportingSettingsPageTests, TheHomeFolderIsWrittenAsATilde) {
    struct Case {
        std::string path, home, expected;
    };
    // The home folder must match whole path components: /home/akiko begins with the letters of
    // /home/aki but is not inside it. A slash at the end of the home makes no difference, and the
    // home itself becomes a bare tilde. A home of "/" or "" abbreviates nothing, or every absolute
    // path would get one.
    const Case cases[] = {
        {"/home/aki/音声", "/home/aki", "~/音声"},
        {"/home/aki/音声", "/home/aki/", "~/音声"},
        {"/home/aki", "/home/aki", "~"},
        {"/home/akiko/音声", "/home/aki", "/home/akiko/音声"},
        {"/srv/音声", "/home/aki", "/srv/音声"},
        {"/srv/音声", "/", "/srv/音声"},
        {"/srv/音声", "", "/srv/音声"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " in " + c.home);
        EXPECT_EQ(ImportingSettingsPage::abbreviatingHome(c.path, c.home), c.expected);
    }
}

TEST(ImportingSettingsPageTests, TheFolderRowEditsTheWatchedFolder) {
    ViewFixture v;
    TempDir home;
    // HOME is pointed at the temporary folder before the page is built, so that the folder chosen
    // below lies inside the home and its label starts with a tilde.
    ScopedEnv homeEnv("HOME", home.path().c_str());
    fs::create_directories(home / "書き出し");
    auto& model = v.f.make();
    ImportingSettingsPage page(model);
    ImportView view(model);
    EXPECT_EQ(page.folderLabel()->fullText().toStdString(), "なし");
    EXPECT_FALSE(page.stopWatchingButton()->isVisibleTo(&page));

    v.chosenFolder = home / "書き出し";
    page.chooseFolderButton()->click();
    v.f.settle();
    EXPECT_EQ(v.f.library.store().loadSettings().watchFolder, (home / "書き出し").string());
    EXPECT_EQ(page.folderLabel()->fullText().toStdString(), "~/書き出し");
    // The import window shows the same setting in full.
    EXPECT_EQ(view.folderLabel()->fullText().toStdString(), (home / "書き出し").string());
    EXPECT_TRUE(page.stopWatchingButton()->isVisibleTo(&page));
    EXPECT_TRUE(model.watcher()->isWatching());

    // An empty choice is a cancelled dialog. It must differ from stopping: the folder set before
    // stays.
    v.chosenFolder.reset();
    page.chooseFolderButton()->click();  // cancelled: nothing changes
    EXPECT_EQ(model.settings().watchFolder, (home / "書き出し").string());

    page.stopWatchingButton()->click();
    v.f.settle();
    EXPECT_EQ(v.f.library.store().loadSettings().watchFolder, "");
    EXPECT_EQ(page.folderLabel()->fullText().toStdString(), "なし");
    EXPECT_FALSE(model.watcher()->isWatching());
}

TEST(ImportingSettingsPageTests, TheSwitchSavesAndTheHintFollowsTheFolder) {
    ViewFixture v;
    TempDir dir;
    const auto folder = dir / "memos";
    // Names a folder that is not there yet. The function holds its own copy of the path, so it
    // does not depend on the local variable.
    v.f.environment.voiceMemosFolder = [folder] { return std::optional<fs::path>(folder); };
    auto& model = v.f.make();
    ImportingSettingsPage page(model);
    EXPECT_EQ(page.voiceMemosFolderLabel()->fullText().toStdString(), folder.string());
    EXPECT_FALSE(page.hint()->isVisibleTo(&page));

    page.autoVoiceMemosSwitch()->click();  // the first pass finds no folder
    v.f.settle();
    EXPECT_TRUE(v.f.library.store().loadSettings().autoVoiceMemos);
    EXPECT_TRUE(model.voiceMemosUnreadable());
    EXPECT_TRUE(page.hint()->isVisibleTo(&page));
    EXPECT_EQ(page.hint()->title()->text().toStdString(), "ボイスメモのフォルダがありません");

    page.autoVoiceMemosSwitch()->click();  // off: the hint goes at once
    v.f.settle();
    EXPECT_FALSE(v.f.library.store().loadSettings().autoVoiceMemos);
    // The flag still holds the result of the last pass. The hint needs both the flag and the
    // switch, so it goes although the flag is true.
    EXPECT_TRUE(model.voiceMemosUnreadable());
    EXPECT_FALSE(page.hint()->isVisibleTo(&page));

    // With the folder in place, switching on starts a new pass, which finds it and takes the flag
    // back.
    fs::create_directories(folder);
    page.autoVoiceMemosSwitch()->click();
    v.f.settle();
    EXPECT_FALSE(model.voiceMemosUnreadable());
    EXPECT_FALSE(page.hint()->isVisibleTo(&page));
}

TEST(ImportingSettingsPageTests, WithoutAFolderSetTheHintSaysHowToNameOne) {
    ViewFixture v;
    auto& model = v.f.make();
    ImportingSettingsPage page(model);
    // Here no folder is named at all, unlike the test above where the named one is missing: the
    // hint has another title, and its explanation gives the environment variable that sets one.
    EXPECT_EQ(page.voiceMemosFolderLabel()->fullText().toStdString(), "指定していません");
    page.autoVoiceMemosSwitch()->click();
    v.f.settle();
    ASSERT_TRUE(page.hint()->isVisibleTo(&page));
    EXPECT_EQ(page.hint()->title()->text().toStdString(), "ボイスメモのフォルダが決まっていません");
    EXPECT_NE(page.hint()->explanation()->text().toStdString().find("QUILLMERE_VOICE_MEMOS"),
              std::string::npos);
}

// Pictures of the window and the page, for a look by eye: written when QUILLMERE_PNG_DIR names a
// folder; drawn and checked for size in every run.
TEST(ImportViewTests, TheWindowAndThePageDrawAtTheirSizes) {
    ViewFixture v;
    TempDir dir;
    auto first = v.f.library.newRecording();
    first.originalName = "2026-12-14 定例会議の録音（とても長い名前のファイルです）.m4a";
    auto ids = v.f.library.addRecording(first);
    // Each recording gets a different status so that the picture shows several kinds of row: an
    // error with a long text here, then one running, one waiting and one done.
    v.f.library.store().db.execute(
        "UPDATE recordings SET error = '音声として読めません: 壊れた.m4a（データが足りません）' "
        "WHERE id = ?",
        {ids.recordingID});
    auto second = v.f.library.newRecording();
    second.originalName = "取材メモ.wav";
    auto running = v.f.library.addRecording(second);
    auto third = v.f.library.newRecording();
    third.originalName = "ボイスメモ 12月13日.m4a";
    third.source = "ボイスメモ";
    v.f.library.addRecording(third);
    auto fourth = v.f.library.newRecording();
    fourth.originalName = "plaud-export-0001.mp3";
    auto done = v.f.library.addRecording(fourth);
    v.f.library.store().db.execute("UPDATE recordings SET stage = 'done' WHERE id = ?",
                                   {done.recordingID});
    AppSettings settings;
    settings.watchFolder = (dir / "書き出し").string();
    settings.autoVoiceMemos = true;
    v.f.library.store().saveSettings(settings);
    auto& model = v.f.make();
    // Progress is not stored in the library; it comes as an event from the pipeline's stream,
    // which exists for the model only after make().
    v.f.pipeline->stream->yield(
        PipelineEvent::progress(running.recordingID, Stage::transcribe, 0.4));
    // The event reaches the model through the main executor, so the test pumps until it is there.
    // Building the view earlier could picture the row as waiting.
    ASSERT_TRUE(
        v.f.main->pumpUntil([&] { return model.progress().contains(running.recordingID); }));

    ImportView view(model);
    view.resize(ImportView::minimumWidth + 80, ImportView::minimumHeight + 120);
    view.show();
    // Lets the pending layout and paint events run, so that the pictures are taken of a finished
    // layout.
    QApplication::processEvents();
    ImportingSettingsPage page(model);
    page.resize(560, 520);
    page.show();
    QApplication::processEvents();

    const QImage window = view.grab().toImage();
    const QImage settingsPage = page.grab().toImage();
    // At least, not exactly: the window was made larger than its minimum, and on a scaled display
    // the picture has more pixels than the widget has units.
    EXPECT_GE(window.width(), ImportView::minimumWidth);
    EXPECT_GE(window.height(), ImportView::minimumHeight);
    EXPECT_FALSE(settingsPage.isNull());
    // Unset gives a null pointer and no files. When set, the folder is created with its parents
    // first, as save does not create folders.
    if (const char* out = std::getenv("QUILLMERE_PNG_DIR")) {
        QDir().mkpath(QString::fromUtf8(out));
        window.save(QString::fromUtf8(out) + "/import-window.png");
        settingsPage.save(QString::fromUtf8(out) + "/importing-settings-page.png");
    }
}

}  // namespace
}  // namespace quillmere::testing
