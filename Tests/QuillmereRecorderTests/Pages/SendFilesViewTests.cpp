#include "QuillmereRecorder/Pages/SendFilesView.hpp"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTextDocument>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereRecorder/FileSending.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorder/Shell/ShortLabel.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "QuillmereUI/Widgets/ElidedLabel.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/LocalTime.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using Kind = RecorderModel::FileJob::Kind;

// Member order matters here: the model is built by the harness, and the context holds on to the
// model, so each must be declared after what it uses. Destruction runs in reverse. Pages are
// locals of the tests and so are gone before these members, which their callbacks reach through
// the fixture pointer.
class SendFilesViewTests : public ::testing::Test {
protected:
    testing::RecorderModelHarness harness;
    std::shared_ptr<RecorderModel> model = harness.make();
    // The actions do nothing and the last callback answers false, so nothing a test sees comes
    // from here; the results are read from the model and the widgets.
    RecorderContext context{*model,
                            [](const QString&) {},
                            [](const QString&) {},
                            [] {},
                            [] {},
                            [](const std::string&) { return false; }};

    /// What the page asked of the panels, and what they answer.
    std::vector<std::string> messages;
    // Empty stands for a cancelled panel, which is also the state at the start of each test. The
    // choosers read these values when they are called, so a test may change them after the page
    // exists, as long as it does so before the click.
    std::optional<std::vector<fs::path>> chosenFiles;
    std::optional<fs::path> chosenFolder;
    /// The refreshes the page planned, run by the test.
    std::vector<std::pair<double, std::function<void()>>> planned;

    // Returns the page still hidden, because some tests check what holds before it appears. Both
    // choosers record the message before answering, so a cancelled panel leaves its message behind
    // as well.
    std::unique_ptr<SendFilesView> makeView() {
        FileChooser chooser;
        chooser.files = [this](const std::string& message) {
            messages.push_back(message);
            return chosenFiles;
        };
        chooser.folder = [this](const std::string& message) {
            messages.push_back(message);
            return chosenFolder;
        };
        auto view = std::make_unique<SendFilesView>(
            context, nullptr, chooser, [this](double seconds, std::function<void()> work) {
                // The work is stored with its delay and not started, so no real time passes and a
                // refresh runs when the test calls it.
                planned.emplace_back(seconds, std::move(work));
            });
        view->resize(680, 900);
        return view;
    }

    // A missing widget is reported by name but does not stop the test, and null is returned, so a
    // caller that uses the pointer directly crashes just after that report. With the default type
    // a plain visibility check need not name the widget's class.
    template <class W = QWidget> W* child(QWidget& view, const char* name) {
        auto* found = view.findChild<W*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    /// The rows of the sent files, top to bottom: name and what stands after it.
    std::vector<std::string> rows(QWidget& view) {
        std::vector<std::string> out;
        for (auto* row : view.findChildren<QWidget*>("fileJob")) {
            // The full text is read because an elided label may paint a shortened one, and the
            // page's width must not change the result.
            std::string line = row->findChild<ElidedLabel*>("jobName")->fullText().toStdString();
            // The marks are tested independently of each other, so a row in two states at once
            // would carry both. An exact match with "a.wav ✓" therefore also proves that the
            // spinner is gone and that no error is shown.
            if (row->findChild<QWidget*>("spinner"))
                line += " …";
            if (row->findChild<QWidget*>("jobQueued"))
                line += " ✓";
            if (auto* error = row->findChild<QLabel*>("jobError"))
                line += " ! " + error->text().toStdString();
            out.push_back(line);
        }
        return out;
    }

    // Gives two audio files, one of them a level down in a folder with a space in its name, and
    // one text file that must be passed over. It may be called repeatedly in one test: existing
    // folders are no error and the files are written anew at the same paths.
    fs::path dropFolder() {
        const fs::path folder = harness.home / "Recorder export";
        fs::create_directories(folder / "day 2");
        testing::writeWav(folder / "a.wav", testing::tone(0.4, 16000), 16000, 1);
        testing::writeWav(folder / "day 2" / "b.wav", testing::tone(0.4, 16000), 16000, 1);
        std::ofstream(folder / "notes.txt") << "not audio";
        return folder;
    }

    /// With QUILLMERE_PAGE_PNGS naming a folder, the page as it looks now goes there as a PNG,
    /// for looking at by eye.
    static void keepPicture(QWidget& view, const char* name) {
        const char* folder = std::getenv("QUILLMERE_PAGE_PNGS");
        if (!folder)
            return;
        QApplication::processEvents();  // rows added while shown appear at the next turn
        view.grab().save(QString::fromUtf8(folder) + "/" + name + ".png");
    }

    // Sends the enter event before the drop, in the order a real drag has them. The events hold
    // just a pointer to the data, which may live on the stack because sendEvent returns after the
    // handlers have run.
    static void drop(QWidget& zone, const std::vector<fs::path>& items) {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& item : items)
            urls << QUrl::fromLocalFile(QString::fromStdString(item.string()));
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(&zone, &enter);
        QDropEvent event(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&zone, &event);
        EXPECT_TRUE(event.isAccepted());
    }
};

TEST_F(SendFilesViewTests, AFolderDropBecomesOneJobPerAudioFileNewestFirst) {
    auto view = makeView();
    view->show();
    EXPECT_TRUE(child(*view, "noJobs")->isVisible());
    keepPicture(*view, "send-files-empty");
    QWidget* zone = child(*view, "dropZone");

    // An enter followed by a leave, with no drop between, shows that the highlight goes out when a
    // drag merely passes over the zone.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(dropFolder().string()))});
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(view->targeted());
    QDragLeaveEvent leave;
    QApplication::sendEvent(zone, &leave);
    EXPECT_FALSE(view->targeted());

    // The helper sends its own enter event, which lights the zone again, so the check below shows
    // that a drop clears the highlight without any leave event.
    drop(*zone, {dropFolder()});
    EXPECT_FALSE(view->targeted());
    // The rows appear before the files are ready, one per audio file, the last one first.
    EXPECT_EQ(rows(*view), (std::vector<std::string>{"b.wav …", "a.wav …"}));
    harness.main->pump();
    EXPECT_EQ(rows(*view), (std::vector<std::string>{"b.wav ✓", "a.wav ✓"}));
    EXPECT_FALSE(child(*view, "noJobs")->isVisible());
    EXPECT_EQ(model->sender()->outbox->items().size(), 2u);
    EXPECT_EQ(child<QLabel>(*view, "notice")->text(), "2件を送り待ちに入れました");

    // A later drop of files and folders together lands above the earlier rows.
    const fs::path loose = harness.home / "loose.wav";
    testing::writeWav(loose, testing::tone(0.4, 16000), 16000, 1);
    // The loose file is taken first and b.wav from the folder second. With the last one on top,
    // b.wav stands above loose.wav, and both stand above the two rows of the first drop.
    drop(*zone, {loose, dropFolder() / "day 2"});
    harness.main->pump();
    EXPECT_EQ(rows(*view),
              (std::vector<std::string>{"b.wav ✓", "loose.wav ✓", "b.wav ✓", "a.wav ✓"}));
    keepPicture(*view, "send-files-jobs");
}

TEST_F(SendFilesViewTests, DroppingOnlyOtherFilesKeepsTheRowsAndShowsTheModelsNotice) {
    auto view = makeView();
    view->show();
    const fs::path text = harness.home / "memo.txt";
    std::ofstream(text) << "x";
    // The helper also expects the drop to be accepted, so unsuitable files are turned down by the
    // notice and not by refusing the drag.
    drop(*child(*view, "dropZone"), {text});
    harness.main->pump();
    EXPECT_TRUE(rows(*view).empty());
    EXPECT_TRUE(child(*view, "noJobs")->isVisible());
    auto* notice = child<QLabel>(*view, "notice");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), "音声ファイルが見つかりません（m4a・mp3・wav・flac・Ogg など）");
}

TEST_F(SendFilesViewTests, ChosenFilesGoToTheModelAndACancelledPanelChangesNothing) {
    auto view = makeView();
    view->show();
    auto* choose = child<QPushButton>(*view, "chooseFiles");
    EXPECT_EQ(choose->text(), "ファイルを選ぶ…");

    // No files are set yet, so this click plays a cancelled panel: the message is recorded and no
    // row appears.
    choose->click();
    harness.main->pump();
    EXPECT_EQ(messages, std::vector<std::string>{SendFilesView::chooseMessage});
    EXPECT_TRUE(rows(*view).empty());

    const fs::path bad = harness.home / "broken.wav";
    // The name passes as audio but the content does not, so the file gets a row and fails when it
    // is read, unlike a text file, which gets no row at all.
    std::ofstream(bad) << "no sound here";
    chosenFiles = std::vector<fs::path>{dropFolder() / "a.wav", bad};
    choose->click();
    harness.main->pump();
    // The broken file was chosen last and so stands first. Its failure does not hold back a.wav,
    // and the notice below counts the two outcomes apart: one queued, one not.
    EXPECT_EQ(rows(*view), (std::vector<std::string>{
                               "broken.wav ! 音声として読めません: broken.wav", "a.wav ✓"}));
    auto* error = view->findChild<QLabel*>("jobError");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->toolTip(), "音声として読めません: broken.wav");
    EXPECT_EQ(child<QLabel>(*view, "notice")->text(),
              "1件を送り待ちに入れました。1件は入れられませんでした");
}

TEST_F(SendFilesViewTests, AChosenFileGoneBeforeSendingShowsOurUnreadableFileText) {
    auto view = makeView();
    view->show();
    // Sent as it is (m4a) and converted first (wav): both are gone before their turn.
    std::vector<fs::path> chosen;
    for (const char* name : {"消えた録音.m4a", "gone.wav"}) {
        const fs::path file = harness.home / name;
        testing::writeWav(file, testing::tone(0.4, 16000), 16000, 1);
        chosen.push_back(file);
    }
    chosenFiles = chosen;
    // The files are removed before the click, so the chooser hands over paths that no longer lead
    // anywhere. What was written into them does not matter; the two name endings do, since they
    // take different ways to the outbox.
    for (const auto& file : chosen)
        fs::remove(file);
    child<QPushButton>(*view, "chooseFiles")->click();
    harness.main->pump();
    EXPECT_EQ(rows(*view), (std::vector<std::string>{"gone.wav ! 音声として読めません: gone.wav",
                                                     "消えた録音.m4a ! 音声として読めません: "
                                                     "消えた録音.m4a"}));
    // A failed file must leave nothing in the outbox, even where it would have been sent without
    // conversion.
    EXPECT_TRUE(model->sender()->outbox->items().empty());
}

/// The text a help text shows: Qt reads it as rich text whenever it guesses markup.
QString shownToolTip(const QString& toolTip) {
    // Text that Qt would show as it stands is returned unchanged. Otherwise it goes through a
    // document as HTML: an unescaped "<b>太字.wav" would come back as "太字.wav" and fail the
    // comparison, while an escaped one comes back whole.
    if (!Qt::mightBeRichText(toolTip))
        return toolTip;
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

TEST_F(SendFilesViewTests, MarkupInAFileErrorIsShownLiterally) {
    auto view = makeView();
    view->show();
    // The error names the file, and a file name is anyone's text (with no "/" in it).
    std::vector<fs::path> chosen;
    for (const char* name : {"<b>太字.wav", "R&amp;D <i>x.wav", "a<br>b.wav"}) {
        const fs::path file = harness.home / name;
        std::ofstream(file) << "no sound here";
        // Stops here if the file system did not take such a name, since the error would then be
        // about something else.
        ASSERT_TRUE(fs::exists(file)) << name;
        chosen.push_back(file);
    }
    chosenFiles = chosen;
    child<QPushButton>(*view, "chooseFiles")->click();
    harness.main->pump();
    const auto errors = view->findChildren<QLabel*>("jobError");
    // The number is checked first because the sets below drop duplicates and would hide a repeated
    // row.
    ASSERT_EQ(static_cast<std::size_t>(errors.size()), chosen.size());
    // Sets are used since the rows run newest first while the expected texts are built in the
    // order of choosing.
    std::set<std::string> shownTexts, shownTips, expected;
    for (const auto& file : chosen)
        expected.insert("音声として読めません: " + file.filename().string());
    for (const QLabel* error : errors) {
        // A label left to guess its format would treat a tag in the name as markup, so the format
        // is checked as well as the text.
        EXPECT_EQ(error->textFormat(), Qt::PlainText);
        shownTexts.insert(error->text().toStdString());
        shownTips.insert(shownToolTip(error->toolTip()).toStdString());
    }
    EXPECT_EQ(shownTexts, expected);
    EXPECT_EQ(shownTips, expected);
}

TEST_F(SendFilesViewTests, TheLibrarysWordOnFilesItDidNotTakeIsShownAndNoticedOnce) {
    using Outcome = BoxHTTP::NotTaken::Outcome;
    // The name carries tags on purpose, to show that the line and the notice keep them as written.
    // This refusal is 100 seconds older than the duplicate below.
    const BoxHTTP::NotTaken refused{"a.qmenv", "<b>会議</b>.wav", Outcome::refused,
                                    "壊れているか、音声のファイルではありません",
                                    Date(1'699'999'000)};
    const BoxHTTP::NotTaken duplicate{"b.qmenv", "朝会.m4a", Outcome::duplicate, std::nullopt,
                                      Date(1'699'999'100)};
    const std::string refusedText =
        "Quillmere が受け取れませんでした（壊れているか、音声のファイルではありません）: "
        "<b>会議</b>.wav";
    const std::string duplicateText = "Quillmere にはもう同じ録音があります: 朝会.m4a";
    std::vector<BoxHTTP::NotTaken> listed{duplicate, refused};  // newest first, as sent
    // The list is captured by reference, so later changes to it reach the page with the next tick
    // and without setting this hook again.
    harness.shapeStatus = [&](Sender::Status& status) { status.notTaken = listed; };
    auto view = makeView();
    view->show();
    harness.main->pump();
    // Showing the page brings no lines by itself; they arrive with the tick that follows.
    EXPECT_TRUE(view->findChildren<QLabel*>("notTaken").empty());

    model->tick();
    harness.main->pump();
    std::vector<std::string> shown;
    for (const QLabel* line : view->findChildren<QLabel*>("notTaken")) {
        EXPECT_EQ(line->textFormat(), Qt::PlainText);
        shown.push_back(line->text().toStdString());
        // A refusal in red; a duplicate, which lost nothing, in the plain secondary colour.
        const bool red = line->palette().color(QPalette::WindowText) == QColor(Qt::red);
        // Compares two truths, so it fails for a refusal that is not red as well as for a
        // duplicate that is.
        EXPECT_EQ(red, line->text().toStdString() == refusedText) << line->text().toStdString();
    }
    // The list keeps the newest first, as it was sent, while the notice further down tells the
    // same two oldest first.
    EXPECT_EQ(shown, (std::vector<std::string>{duplicateText, refusedText}));
    EXPECT_FALSE(child<QLabel>(*view, "noJobs")->isVisibleTo(view.get()));
    // Told once, in the order they happened, and remembered for later starts.
    EXPECT_EQ(model->notice(), refusedText + "\n" + duplicateText);
    // The page lists each file once: its notice line does not say again what the list says.
    EXPECT_FALSE(child<QLabel>(*view, "notice")->isVisibleTo(view.get()))
        << child<QLabel>(*view, "notice")->text().toStdString();
    // What is stored are the envelope names, oldest first, and not the file names.
    EXPECT_EQ(harness.stored(*model, RecorderModel::notTakenSeenKey),
              std::string(R"(["a.qmenv","b.qmenv"])"));

    // The notice is cleared first, so that if the unchanged list were told again at this tick, it
    // would show.
    model->setNotice(std::nullopt);
    model->tick();
    harness.main->pump();
    EXPECT_EQ(model->notice(), std::nullopt);

    // This one has no reason given, so the text in brackets falls back to "音声として読めません".
    const BoxHTTP::NotTaken later{"c.qmenv", "夕会.mp3", Outcome::refused, std::nullopt,
                                  Date(1'699'999'200)};
    listed.insert(listed.begin(), later);
    // The same recording sent again under another envelope is the same word: said once.
    BoxHTTP::NotTaken again = duplicate;
    again.envelope = "d.qmenv";
    listed.insert(listed.begin(), again);
    model->tick();
    harness.main->pump();
    // The duplicate is told again because its new envelope, d.qmenv, was not among those
    // remembered. The list now has four entries, but b.qmenv and d.qmenv give the same text, so
    // three lines remain.
    EXPECT_EQ(model->notice(),
              "Quillmere が受け取れませんでした（音声として読めません）: 夕会.mp3\n" + duplicateText);
    EXPECT_EQ(view->findChildren<QLabel*>("notTaken").size(), 3);
    EXPECT_FALSE(child<QLabel>(*view, "notice")->isVisibleTo(view.get()));
    // A notice of anything else is still shown, without the lines the list holds.
    model->setNotice("送れませんでした: 会議.wav\n" + duplicateText);
    harness.main->pump();
    EXPECT_TRUE(child<QLabel>(*view, "notice")->isVisibleTo(view.get()));
    EXPECT_EQ(child<QLabel>(*view, "notice")->text().toStdString(), "送れませんでした: 会議.wav");
    keepPicture(*view, "send-files-not-taken");

    // A library that says nothing (an older one) leaves no lines behind.
    listed.clear();
    model->tick();
    harness.main->pump();
    EXPECT_TRUE(view->findChildren<QLabel*>("notTaken").empty());
    EXPECT_TRUE(child<QLabel>(*view, "noJobs")->isVisibleTo(view.get()));
}

TEST_F(SendFilesViewTests, TheDeviceFieldStartsFromTheStoredNameAndStoresEveryChange) {
    model->setFileDevice("ICレコーダー");
    auto view = makeView();
    auto* field = child<QLineEdit>(*view, "deviceField");
    EXPECT_EQ(field->placeholderText(), "空ならこのコンピュータの名前");
    EXPECT_EQ(field->accessibleName(), "録音した機器");
    EXPECT_TRUE(field->text().isEmpty());  // until the page appears
    view->show();
    EXPECT_EQ(field->text(), "ICレコーダー");

    // The spaces at both ends are there to show that neither the model nor the store trims the
    // text.
    field->setText(" Plaud ");
    EXPECT_EQ(model->fileDevice(), " Plaud ");  // as typed; trimmed only when sent
    EXPECT_EQ(harness.stored(*model, RecorderModel::fileDeviceKey), " Plaud ");
    // Clearing the field removes the stored entry instead of saving an empty text, so the store
    // answers with nothing while the model gives "".
    field->clear();
    EXPECT_EQ(model->fileDevice(), "");
    EXPECT_EQ(harness.stored(*model, RecorderModel::fileDeviceKey), std::nullopt);
}

TEST_F(SendFilesViewTests, TheWatchedFolderRowFollowsTheModel) {
    auto view = makeView();
    view->show();
    auto* path = child<ElidedLabel>(*view, "watchFolderPath");
    auto* none = child<QLabel>(*view, "watchFolderNone");
    auto* stop = child<QPushButton>(*view, "stopWatching");
    auto* sent = child<QLabel>(*view, "watchSent");
    auto* error = child<QLabel>(*view, "watchError");
    EXPECT_FALSE(path->isVisible());
    EXPECT_TRUE(none->isVisible());
    EXPECT_EQ(none->text(), "なし");
    EXPECT_FALSE(stop->isVisible());
    EXPECT_FALSE(sent->isVisible());
    EXPECT_FALSE(error->isVisible());

    // A cancelled panel leaves the folder as it was.
    child<QPushButton>(*view, "chooseWatchFolder")->click();
    EXPECT_EQ(messages, std::vector<std::string>{SendFilesView::watchFolderMessage});
    EXPECT_EQ(model->watchFolder(), "");

    const fs::path folder = dropFolder();
    chosenFolder = folder;
    // The row changes within the click, with no pump needed; pumping is for the scans of the
    // folder.
    child<QPushButton>(*view, "chooseWatchFolder")->click();
    EXPECT_EQ(model->watchFolder(), folder.string());
    EXPECT_TRUE(path->isVisible());
    EXPECT_EQ(path->fullText(), QString::fromStdString(folder.string()));
    EXPECT_FALSE(none->isVisible());
    EXPECT_TRUE(stop->isVisible());

    // The scans of the folder queue its two audio files and count them.
    for (const auto& file : {folder / "a.wav", folder / "day 2" / "b.wav", folder / "notes.txt"})
        fs::last_write_time(
            file, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(
                      static_cast<std::int64_t>(harness.now.secondsSince1970) - 60))));
    // The files' times were set to 60 seconds before the harness's clock, because files just
    // written carry the real time, which need not match it. One interval then passes between two
    // pumps, and the count reaches two: notes.txt is not counted.
    harness.main->pump();
    harness.bootClock->advance(BootClock::watchedFolderInterval);
    harness.main->pump();
    ASSERT_EQ(model->watchSentCount(), 2);
    EXPECT_TRUE(sent->isVisible());
    // The harness's clock stands still during the scans, so the time of the last sending and the
    // present are the same moment.
    EXPECT_EQ(sent->text(), "見張って送った: 2件（最後 " +
                                QString::fromStdString(shortLabel(harness.now, harness.now)) +
                                "）");
    keepPicture(*view, "send-files-watching");

    // A folder that is gone shows the model's problem in its own line.
    chosenFolder = harness.home / "unplugged";
    child<QPushButton>(*view, "chooseWatchFolder")->click();
    harness.main->pump();
    harness.bootClock->advance(BootClock::watchedFolderInterval);
    harness.main->pump();
    // Stops the test if there is no problem, since the text is read out of the optional just
    // below.
    ASSERT_TRUE(model->watchError());
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QString::fromStdString(*model->watchError()));

    stop->click();
    EXPECT_EQ(model->watchFolder(), "");
    EXPECT_FALSE(path->isVisible());
    EXPECT_TRUE(none->isVisible());
    EXPECT_FALSE(stop->isVisible());
}

TEST(SendFilesViewTexts, WatchSentLine) {
    // Must come before the dates are made: they are built from local time, and the label turns
    // them back into local time, so both need the same zone.
    testing::ScopedTimeZone zone("Asia/Tokyo");
    const Date now = testing::localTime(2026, 12, 15, 18, 0);
    const Date today = testing::localTime(2026, 12, 15, 14, 5);
    struct Case {
        std::int64_t count;
        std::optional<Date> last;
        QString expected;
    };
    // The cases cover a time today, no time at all, which leaves the place after "最後" empty, and
    // the day before, which is written with its date and weekday even though it is under 24 hours
    // back.
    const Case cases[] = {
        // Today's time is the locale's short time form.
        {3, today,
         "見張って送った: 3件（最後 " + QString::fromStdString(shortLabel(today, now)) + "）"},
        {1, std::nullopt, "見張って送った: 1件（最後 ）"},
        {12, testing::localTime(2026, 12, 14, 9, 5),
         "見張って送った: 12件（最後 2026/12/14(月) 09:05）"},
    };
    for (const auto& c : cases) {
        // Adds the expected text to a failure message, which tells the cases of the loop apart.
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(SendFilesView::watchSentText(c.count, c.last, now), c.expected);
    }
}

TEST(SendFilesViewTexts, PendingLineNamesTheWaitUnlessTheLibraryApproved) {
    // Wraps the status in an optional because the function also takes none at all, the first case
    // below.
    auto status = [](std::int64_t pending, Box::PairingStatus pairing) {
        Sender::Status s;
        s.pendingFiles = pending;
        s.libraryStatus = pairing;
        return std::optional<Sender::Status>(s);
    };
    struct Case {
        std::optional<Sender::Status> status;
        QString expected;
    };
    // With no files waiting the line is empty, even while approval is outstanding. With files
    // waiting, a pairing not yet asked for reads the same as one that was requested, and approval
    // drops the part in brackets.
    const Case cases[] = {
        {std::nullopt, ""},
        {status(0, Box::PairingStatus::requested), ""},
        {status(2, Box::PairingStatus::none),
         "送り待ちのファイル 2件（Quillmere の許可を待っています）"},
        {status(1, Box::PairingStatus::requested),
         "送り待ちのファイル 1件（Quillmere の許可を待っています）"},
        {status(2, Box::PairingStatus::approved), "送り待ちのファイル 2件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(SendFilesView::pendingText(c.status), c.expected);
    }
}

TEST(SendFilesViewTexts, HomeFolderIsWrittenAsTilde) {
    // The expected texts are built from the home folder of whoever runs the test, so no path is
    // fixed.
    const QString home = QDir::homePath();
    struct Case {
        QString path;
        QString expected;
    };
    // The home path must end at a slash or at the end of the text to be replaced. With a home of
    // "/home/u", the path "/home/uother/x" stays whole and does not become "~other/x".
    const Case cases[] = {
        {home + "/Recordings/Plaud", "~/Recordings/Plaud"},
        {home, "~"},
        {home + "other/x", home + "other/x"},  // a sibling that only starts alike
        {"/srv/exports", "/srv/exports"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(SendFilesView::homeAbbreviated(c.path), c.expected);
    }
}

TEST_F(SendFilesViewTests, ThePageRefreshesWhileShownAndStopsWhenLeft) {
    // Puts a file straight into the outbox, past the page, so the page can learn of it by a
    // refresh alone.
    auto queueFile = [&](const std::string& name) {
        const fs::path file = harness.home / name;
        testing::writeWav(file, testing::tone(0.4, 16000), 16000, 1);
        FileSending::enqueue(file, "", *model->sender()->outbox, harness.home / "work");
    };
    auto view = makeView();
    auto* pending = child<QLabel>(*view, "pendingFiles");
    queueFile("one.wav");
    // A page that has not been shown plans nothing, although a file is already waiting.
    EXPECT_TRUE(planned.empty());
    view->show();
    harness.main->pump();
    // The first refresh at once, which shows the outbox; the next one planned 5 seconds later.
    EXPECT_EQ(pending->text(), "送り待ちのファイル 1件（Quillmere の許可を待っています）");
    EXPECT_TRUE(pending->isVisible());
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].first, 5);

    queueFile("two.wav");
    // Plays the passing of the 5 seconds. The refresh finds the second file and plans its own
    // successor, so the list grows to two.
    planned[0].second();
    harness.main->pump();
    EXPECT_EQ(pending->text(), "送り待ちのファイル 2件（Quillmere の許可を待っています）");
    ASSERT_EQ(planned.size(), 2u);

    view->hide();
    // The plan made before leaving still runs, but it adds no new one, so the count stays at two.
    planned[1].second();  // left: the loop ends
    EXPECT_EQ(planned.size(), 2u);
    // The old loop has ended by now, so the third plan comes from this showing.
    view->show();  // back: at once again
    EXPECT_EQ(planned.size(), 3u);
}

}  // namespace
}  // namespace quillmere
