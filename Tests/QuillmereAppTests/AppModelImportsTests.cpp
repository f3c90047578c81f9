#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include "AppModelFixture.hpp"
#include "QuillmereApp/BootTimer.hpp"
#include "QuillmereApp/VoiceMemosFolder.hpp"
#include "QuillmereCore/SQL/DBError.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Import/FolderWatcher.hpp"
#include "QuillmerePipeline/Import/ImportError.hpp"
#include "QuillmerePipeline/Import/Importer.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// The content is a single letter, so a file made here is audio by name at most. That suits tests
// of which paths are picked, while tests that run the real importer need writeTone.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

/// A short tone file; a different frequency gives different content (and hash).
void writeTone(const fs::path& path, double frequency = 440) {
    fs::create_directories(path.parent_path());
    writeWav(path, tone(0.5, 16000, frequency), 16000, 1);
}

// Sets the access and modification times to whole seconds; a fraction in the date is dropped. A
// failed ASSERT here returns from this helper only, so the calling test carries on with the
// failure recorded.
void setModified(const fs::path& path, Date date) {
    timespec times[2];
    for (auto& time : times) {
        time.tv_sec = static_cast<time_t>(date.secondsSince1970);
        time.tv_nsec = 0;
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Makes paths relative to the temporary folder so that expected lists can be written as literals.
// The work is purely on the text of the path, so files that do not exist are named just as well.
std::vector<std::string> names(const std::vector<fs::path>& paths, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& path : paths)
        out.push_back(path.lexically_relative(base).string());
    return out;
}

/// An importer that records what it was given and refuses the files named in `failing`.
struct RecordingImporter {
    // The three lists run in parallel, one entry per call, and are filled before any refusal is
    // thrown. A file that fails is therefore listed too, which lets tests count attempts and not
    // just successes.
    std::vector<fs::path> imported;
    std::vector<SourceKind> kinds;
    std::vector<std::string> sources;
    std::set<std::string> failing;
    /// The error each file of these names fails with instead.
    std::map<std::string, std::exception_ptr> errors;
    /// Set: each file that does not fail becomes a recording of this library, with its path.
    TestLibrary* library = nullptr;

    // The stored function captures this object by pointer, so the importer must stay where it is
    // while the model can still import. Call it before make(), which takes the environment as it
    // then stands.
    void install(AppEnvironment& environment) {
        environment.importFile = [this](const std::shared_ptr<Store>&, const fs::path& file,
                                        const std::string& source, SourceKind kind,
                                        const AppSettings&) {
            imported.push_back(file);
            kinds.push_back(kind);
            sources.push_back(source);
            // Matching is by file name without its folder. A name listed both here and in `errors`
            // is refused as a duplicate, since this check comes first.
            if (failing.contains(file.filename().string()))
                throw ImportError::duplicate(file.filename().string());
            if (auto error = errors.find(file.filename().string()); error != errors.end())
                std::rethrow_exception(error->second);
            if (library) {
                auto recording = library->newRecording();
                recording.originalName = file.filename().string();
                recording.originalPath = file.string();
                recording.source = source;
                recording.sourceKind = kind;
                library->addRecording(recording);
            }
        };
    }
};

// Counts at most 1000 recordings, far more than these tests create.
std::size_t recordingCount(TestLibrary& library) {
    return library.store().recentRecordings(1000).size();
}

// Which files an import takes.

TEST(AppModelImportsTests, ExpandKeepsAudioAndSkipsHiddenEntries) {
    // Every file here holds the same letter, so only names and places can decide what expand()
    // keeps. The tree covers an upper-case extension, a hidden file, a hidden folder with a
    // visible file in it, and nested folders.
    TempDir dir;
    touch(dir / "in/a.m4a");
    touch(dir / "in/notes.txt");
    touch(dir / "in/.b.wav");
    touch(dir / "in/sub/c.WAV");
    touch(dir / "in/.hidden/d.wav");
    touch(dir / "in/sub/deeper/e.flac");
    touch(dir / "loose.mp3");

    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> expected;
    };
    // Results keep the order of the arguments, with a folder replaced by its audio files in place.
    // Nothing is merged: loose.mp3 given twice comes back twice, around the two files of in/sub. A
    // missing path stays if its name is audio, as missing.opus does, and is dropped otherwise, as
    // does-not-exist is.
    const Case cases[] = {
        {{"in"}, {"in/a.m4a", "in/sub/c.WAV", "in/sub/deeper/e.flac"}},
        {{"in/notes.txt"}, {}},
        {{"missing.opus"}, {"missing.opus"}},  // the importer says why it cannot read it
        {{"loose.mp3", "in/sub", "loose.mp3"},
         {"loose.mp3", "in/sub/c.WAV", "in/sub/deeper/e.flac", "loose.mp3"}},
        {{"in/.b.wav"}, {"in/.b.wav"}},  // chosen by name, not found in a folder
        {{"does-not-exist"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.given));
        std::vector<fs::path> given;
        for (const auto& name : c.given)
            given.push_back(dir / name);
        EXPECT_EQ(names(AppModel::expand(given), dir.path()), c.expected);
    }
}

TEST(AppModelImportsTests, ChoosingTheFixtureFolderImportsOnlyItsAudioFile) {
    AppModelFixture f;
    TempDir dir;
    writeTone(dir / "in/a.m4a");  // WAV content: the reader goes by content, not by name
    touch(dir / "in/notes.txt");
    // Real audio with its own content, so neither the reader nor the duplicate check would refuse
    // it. Only the hidden name keeps it out; if it were taken, the notice and the job count below
    // would say 2.
    writeTone(dir / "in/.b.wav", 880);
    std::vector<std::string> messages;
    f.environment.chooser.files = [&](const std::string& message) {
        messages.push_back(message);
        return std::optional<std::vector<fs::path>>({dir / "in"});
    };
    auto& model = f.make();

    chooseFiles(model);
    f.settle();

    EXPECT_EQ(messages,
              std::vector<std::string>{"取り込む音声ファイル（またはフォルダ）を選んでください"});
    EXPECT_EQ(model.browser().notice(), "1件を取り込みました");
    ASSERT_EQ(model.jobs().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(model.jobs(), 0).originalName, "a.m4a");
    EXPECT_EQ(quillmere::testing::item(model.jobs(), 0).source, "ファイル");
    EXPECT_EQ(quillmere::testing::item(model.jobs(), 0).sourceKind, SourceKind::file);
    EXPECT_GE(f.pipeline->kicks, 2);  // the start-up wake-up and the one after the import

    // Only the text file: nothing to import, and the user is told.
    f.environment.chooser.files = [&](const std::string&) {
        return std::optional<std::vector<fs::path>>({dir / "in/notes.txt"});
    };
    // The old model goes first, and the next one is built with the new chooser. The library
    // belongs to the fixture and outlives both, which is why the final count is still 1.
    f.model.reset();
    auto& again = f.make();
    again.browser().setNotice(std::nullopt);
    chooseFiles(again);
    f.settle();
    EXPECT_EQ(again.browser().notice(), "音声ファイルが見つかりません");
    EXPECT_EQ(recordingCount(f.library), 1u);
}

TEST(AppModelImportsTests, ACancelledPanelImportsNothing) {
    AppModelFixture f;
    RecordingImporter importer;
    importer.install(f.environment);
    auto& model = f.make();
    chooseFiles(model);
    f.settle();
    EXPECT_TRUE(importer.imported.empty());
    EXPECT_FALSE(model.browser().notice());
}

TEST(AppModelImportsTests, DroppingThreeFilesOfWhichOneIsKnownReportsTheRefusal) {
    AppModelFixture f;
    TempDir dir;
    writeTone(dir / "known.wav", 300);
    writeTone(dir / "new1.wav", 500);
    writeTone(dir / "new2.wav", 700);
    // Stored directly and before the model exists, so the model meets it as an older recording.
    // The label differs from the one used below, which shows that the label plays no part in the
    // refusal. The final count of 3 is this one plus the two new files.
    Importer(f.library.shared()).importFile(dir / "known.wav", "前から", SourceKind::file, {});
    auto& model = f.make();

    // The known file stands in the middle so that the test also shows that a refusal does not stop
    // the files after it.
    model.importFiles({dir / "new1.wav", dir / "known.wav", dir / "new2.wav"}, SourceKind::file,
                      "ファイル");
    f.settle();

    EXPECT_EQ(model.browser().notice(),
              "2件を取り込みました。1件は取り込めませんでした: 取り込み済みです: known.wav");
    EXPECT_EQ(recordingCount(f.library), 3u);
    EXPECT_EQ(model.jobs().size(), 3u);  // reloaded after the import
}

TEST(AppModelImportsTests, NoticesCountFailuresByReasonWithAFullDiskSaidOnceAndFirst) {
    // Builds the error a failed copy gives on a full disk. SQLite reports the same condition with
    // a code of its own, used for big3.wav below, and both kinds must be counted as one reason.
    const auto full = [](const std::string& name) {
        return std::make_exception_ptr(fs::filesystem_error(
            "copy_file", name, std::error_code(ENOSPC, std::generic_category())));
    };
    AppModelFixture f;
    RecordingImporter importer;
    importer.failing = {"dup1.wav", "dup2.wav"};
    importer.errors = {
        {"big1.wav", full("big1.wav")},
        {"big2.wav", full("big2.wav")},
        {"big3.wav",
         std::make_exception_ptr(DBError::step("database or disk is full", "INSERT", SQLITE_FULL))},
        {"odd.wav", std::make_exception_ptr(ImportError::unreadable("odd.wav", "壊れています"))},
    };
    importer.install(f.environment);
    auto& model = f.make();
    std::vector<fs::path> files;
    for (const auto* name :
         {"ok.wav", "dup1.wav", "big1.wav", "odd.wav", "big2.wav", "dup2.wav", "big3.wav"})
        files.push_back(f.library.root() / "in" / name);
    model.importFiles(files, SourceKind::file, "ファイル");
    f.settle();
    // Seven files give one success and six failures: three for the disk, two duplicates and one
    // unreadable. A duplicate fails before the first disk error, yet the disk is named first. A
    // reason that occurs more than once shows a count in place of names, while a single failure
    // keeps its file name and detail.
    EXPECT_EQ(model.browser().notice(),
              "1件を取り込みました。6件は取り込めませんでした: ディスクがいっぱいです（3件） / "
              "取り込み済みです（2件） / 音声として読めません: odd.wav（壊れています）");
}

TEST(AppModelImportsTests, NoticesCountFailuresByReason) {
    struct Case {
        std::vector<std::string> files;
        std::set<std::string> failing;
        bool quiet;
        std::optional<std::string> notice;
        std::vector<std::string> failedReported;
    };
    // Quiet silences the notice only when nothing came in. Two refusals in quiet mode say nothing,
    // but one success beside one refusal gives the full notice, refusal included. Files that are
    // not audio by name are left out before the import, so notes.txt is not reported as failed and
    // the callback gets an empty list.
    const Case cases[] = {
        {{"a.wav", "b.wav"}, {}, false, "2件を取り込みました", {}},
        {{"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"},
         {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"},
         false,
         "0件を取り込みました。5件は取り込めませんでした: 取り込み済みです（5件）",
         {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"}},
        {{"a.wav", "b.wav", "c.wav"},
         {"b.wav"},
         false,
         "2件を取り込みました。1件は取り込めませんでした: 取り込み済みです: b.wav",
         {"b.wav"}},
        {{"a.wav", "b.wav"}, {"a.wav", "b.wav"}, true, std::nullopt, {"a.wav", "b.wav"}},
        {{"a.wav"}, {}, true, "1件を取り込みました", {}},
        {{"a.wav", "b.wav"},
         {"a.wav"},
         true,
         "1件を取り込みました。1件は取り込めませんでした: 取り込み済みです: a.wav",
         {"a.wav"}},
        {{"notes.txt"}, {}, false, "音声ファイルが見つかりません", {}},
        {{"notes.txt"}, {}, true, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.files) + (c.quiet ? " quiet" : ""));
        AppModelFixture f;
        RecordingImporter importer;
        importer.failing = c.failing;
        importer.install(f.environment);
        auto& model = f.make();
        std::vector<fs::path> files;
        for (const auto& name : c.files)
            files.push_back(f.library.root() / "in" / name);
        // Starts empty so that a callback that never ran can be told from one that ran with no
        // failures. The assertion after settle() depends on this difference.
        std::optional<std::vector<fs::path>> reported;
        model.importFiles(files, SourceKind::file, "ファイル", c.quiet,
                          [&](std::vector<fs::path> failed) { reported = failed; });
        f.settle();
        EXPECT_EQ(model.browser().notice(), c.notice);
        ASSERT_TRUE(reported);
        std::vector<std::string> failedNames;
        for (const auto& path : *reported)
            failedNames.push_back(path.filename().string());
        EXPECT_EQ(failedNames, c.failedReported);
    }
}

TEST(AppModelImportsTests, WithoutALibraryNothingIsImportedAndTheCallbackStillRuns) {
    AppModelFixture f;
    // Stands for a library that cannot be opened. It has to be in place before make(), because the
    // model opens its store while it starts.
    f.environment.openStore = [](const AppPaths&) -> std::shared_ptr<Store> {
        throw std::runtime_error("開けません");
    };
    RecordingImporter importer;
    importer.install(f.environment);
    auto& model = f.make();
    bool called = false;
    model.importFiles({f.library.root() / "a.wav"}, SourceKind::file, "ファイル", false,
                      [&](std::vector<fs::path> failed) {
                          called = true;
                          EXPECT_TRUE(failed.empty());
                      });
    model.importVoiceMemos(false);
    f.settle();
    EXPECT_TRUE(called);
    EXPECT_TRUE(importer.imported.empty());
    EXPECT_FALSE(model.browser().notice());
}

TEST(AppModelImportsTests, TwoImportsOfOneFileAtOnceMakeOneRecording) {
    AppModelFixture f;
    TempDir dir;
    writeTone(dir / "same.wav");
    // Real threads for the background work, so that two imports could overlap.
    f.environment.background = [](std::function<void()> work) {
        std::thread(std::move(work)).detach();
    };
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    f.environment.importFile = [&](const std::shared_ptr<Store>& store, const fs::path& file,
                                   const std::string& source, SourceKind kind,
                                   const AppSettings& settings) {
        const int now = ++running;
        mostAtOnce = std::max(mostAtOnce.load(), now);
        // Keeps each import busy long enough that a second one started beside it would be seen by
        // the counter.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The second import is refused as a duplicate, so the counter has to drop on the throwing
        // path as well. The exception is passed on because the model needs it to word the refusal.
        try {
            Importer(store).importFile(file, source, kind, settings);
        } catch (...) {
            --running;
            throw;
        }
        --running;
    };
    auto& model = f.make();
    std::vector<std::string> notices;
    // Each notice replaces the one before, so reading it at the end would show only the last.
    // Collecting on every change keeps both in order and skips the moments when the notice is
    // cleared.
    QObject::connect(&model.browser(), &ConversationBrowser::noticeChanged, [&] {
        if (model.browser().notice())
            notices.push_back(*model.browser().notice());
    });
    int finished = 0;
    for (int i = 0; i < 2; ++i)
        model.importFiles({dir / "same.wav"}, SourceKind::file, "ファイル", false,
                          [&](std::vector<fs::path>) { ++finished; });
    ASSERT_TRUE(f.main->pumpUntil([&] { return finished == 2; }));

    EXPECT_EQ(mostAtOnce.load(), 1);
    EXPECT_EQ(recordingCount(f.library), 1u);
    // The order shows that the imports ran one after the other: the first stores the file, and the
    // second then finds it known and reports 0.
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "1件を取り込みました",
                           "0件を取り込みました。1件は取り込めませんでした: 取り込み済みです: "
                           "same.wav"}));
}

TEST(AppModelImportsTests, TheSettingsOfTheMomentAnImportStartsAreUsed) {
    AppModelFixture f;
    std::vector<Retention> seen;
    f.environment.importFile = [&](const std::shared_ptr<Store>&, const fs::path&,
                                   const std::string&, SourceKind, const AppSettings& settings) {
        seen.push_back(settings.retention);
    };
    auto& model = f.make();
    model.editSettings([](AppSettings& s) { s.retention = Retention::discard; });
    // The import is asked for between two edits, but its work stays held until settle(). Settings
    // read when the work runs would give expire; discard shows that they were copied at the
    // request.
    model.importFiles({f.library.root() / "a.wav"}, SourceKind::file, "ファイル");
    model.editSettings([](AppSettings& s) { s.retention = Retention::expire; });
    f.settle();
    EXPECT_EQ(seen, std::vector<Retention>{Retention::discard});
}

TEST(AppModelImportsTests, TheEmptyListsActionsChooseFilesAndImportVoiceMemos) {
    AppModelFixture f;
    int panels = 0;
    f.environment.chooser.files = [&](const std::string&) {
        ++panels;
        return std::optional<std::vector<fs::path>>();
    };
    auto& model = f.make();
    auto actions = model.emptyListActions();
    ASSERT_EQ(actions.size(), 2u);
    // The panel opens within the call itself, so the count is checked before anything is settled.
    actions[0].action();
    EXPECT_EQ(panels, 1);
    actions[1].action();
    f.settle();
    // No folder is set: the request says so.
    EXPECT_EQ(model.browser().notice(),
              VoiceMemosFolder::unreadableNotice(VoiceMemosFolder::Access::missing, std::nullopt));
}

// The voice-memo folder.

TEST(AppModelImportsTests, VoiceMemoFolderErrorNumbersMapToAccess) {
    using Access = VoiceMemosFolder::Access;
    struct Case {
        int error;
        Access expected;
    };
    // In these rows only ENOENT and ENOTDIR mean that the folder is not there. The rest, even 0
    // and a shortage of file descriptors, count as denied, so an unexpected error is not mistaken
    // for an absent folder.
    const Case cases[] = {
        {ENOENT, Access::missing}, {ENOTDIR, Access::missing}, {EACCES, Access::denied},
        {EPERM, Access::denied},   {ELOOP, Access::denied},    {EMFILE, Access::denied},
        {EIO, Access::denied},     {0, Access::denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(VoiceMemosFolder::accessForError(c.error), c.expected);
    }

    TempDir dir;
    touch(dir / "file");
    EXPECT_EQ(VoiceMemosFolder::check(std::nullopt), Access::missing);
    EXPECT_EQ(VoiceMemosFolder::check(dir.path()), Access::ok);
    EXPECT_EQ(VoiceMemosFolder::check(dir / "absent"), Access::missing);
    // A plain file where a folder is wanted counts as missing, in line with ENOTDIR above.
    EXPECT_EQ(VoiceMemosFolder::check(dir / "file"), Access::missing);
}

TEST(AppModelImportsTests, VoiceMemoFolderComesFromTheEnvironmentMadeAbsolute) {
    // An unset variable and an empty one both mean that there is no folder. An absolute value is
    // kept as given, trailing slash included, while a relative one is made absolute.
    EXPECT_FALSE(VoiceMemosFolder::fromEnvironmentValue(nullptr));
    EXPECT_FALSE(VoiceMemosFolder::fromEnvironmentValue(""));
    EXPECT_EQ(VoiceMemosFolder::fromEnvironmentValue("/tmp/memos/"), fs::path("/tmp/memos/"));
    auto relative = VoiceMemosFolder::fromEnvironmentValue("memos/../memos2");
    ASSERT_TRUE(relative);
    EXPECT_TRUE(relative->is_absolute());
    EXPECT_EQ(relative->filename(), "memos2");
}

/// A model whose voice-memo folder is a temporary folder and whose clock the test moves.
struct VoiceMemoFixture {
    AppModelFixture f;
    TempDir folder;
    Date now = TestLibrary::fixedNow;
    RecordingImporter importer;

    explicit VoiceMemoFixture(bool autoImport = true) {
        // The functions stored here and below capture this fixture by pointer, so it must not be
        // copied or moved. Reading `now` on each call is what lets a test move the clock after the
        // model has been built.
        f.environment.clock = [this] { return now; };
        f.environment.voiceMemosFolder = [this] { return std::optional<fs::path>(folder.path()); };
        importer.install(f.environment);
        AppSettings settings;
        settings.autoVoiceMemos = autoImport;
        // Written to the library before make(), so that the model finds the switch already set
        // when it starts and decides whether to run the loop.
        f.library.store().saveSettings(settings);
    }

    /// A memo file (a distinct tone when its name is audio) last changed `ageSeconds` ago.
    void memo(const std::string& name, double ageSeconds) {
        // The counter gives every audio memo its own frequency, 350 for the first and 400 for the
        // second, so no memo is a duplicate of another by content. Other files do not advance it.
        if (Importer::isAudio(name))
            writeTone(folder / name, 300 + 50 * ++memos);
        else
            touch(folder / name);
        // Has to follow the writing, which would set the time to the present. The age counts from
        // the test's clock and not the system's; a negative age puts the file in the future of
        // that clock.
        setModified(folder / name, now.adding(-ageSeconds));
    }
    int memos = 0;

    /// Moves the clock and runs the timers that were due, as the loop's sleep would.
    void pass() {
        now = now.adding(AppModel::voiceMemoInterval);
        // The held timers are taken out before they run, because the loop schedules its next sleep
        // into the same vector and would disturb the iteration. The clock has moved already, so
        // the work sees the later time. Each timer must be one of the loop's own, or the check on
        // its seconds fails.
        auto timers = std::move(f.timers);
        f.timers.clear();
        for (auto& timer : timers) {
            EXPECT_EQ(timer.seconds, AppModel::voiceMemoInterval);
            timer.work();
        }
        f.settle();
    }

    std::vector<std::string> imported() const {
        std::vector<std::string> out;
        for (const auto& path : importer.imported)
            out.push_back(path.filename().string());
        return out;
    }
};

TEST(AppModelImportsTests, TheLoopWaitsForAFreshMemoWhileARequestTakesItAtOnce) {
    VoiceMemoFixture v;
    v.importer.library = &v.f.library;  // imported memos become recordings with their paths
    v.memo("old.m4a", 120);
    v.memo("fresh.m4a", 30);
    v.memo("notes.txt", 600);
    auto& model = v.f.make();  // the first pass runs at start-up
    auto jobNames = [&] {
        std::set<std::string> out;
        for (const auto& job : model.jobs())
            out.insert(job.originalName);
        return out;
    };

    // Nothing is settled before these checks: when make() returns, the first pass has already
    // taken the memo that is 120 seconds old and left the one that is 30 seconds old.
    EXPECT_TRUE(model.voiceMemoLoopRunning());
    EXPECT_EQ(jobNames(), std::set<std::string>{"old.m4a"});
    ASSERT_EQ(model.jobs().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(model.jobs(), 0).source, "ボイスメモ");
    EXPECT_EQ(quillmere::testing::item(model.jobs(), 0).sourceKind, SourceKind::voicememo);
    EXPECT_EQ(model.browser().notice(), "1件を取り込みました");  // quiet, but one came in

    model.browser().setNotice(std::nullopt);
    v.pass();  // fresh.m4a is now 330 seconds old; old.m4a is in the library
    EXPECT_EQ(jobNames(), (std::set<std::string>{"old.m4a", "fresh.m4a"}));
    EXPECT_EQ(model.browser().notice(), "1件を取り込みました");

    // With an interval of 300 seconds the age is -299, so the file lies 299 seconds ahead of the
    // clock. The pass moves the clock by 300 and leaves the file one second old, too fresh for the
    // loop but not for the request that follows.
    v.memo("newest.m4a", 1 - AppModel::voiceMemoInterval);
    v.pass();
    EXPECT_EQ(model.jobs().size(), 2u);  // one second old at this pass: still being written
    model.importVoiceMemos(false);
    v.f.settle();
    EXPECT_EQ(jobNames(), (std::set<std::string>{"old.m4a", "fresh.m4a", "newest.m4a"}));
}

TEST(AppModelImportsTests, AMemoAlreadyInTheLibraryIsNotOfferedAgain) {
    VoiceMemoFixture v(false);
    v.memo("kept.m4a", 600);
    v.f.environment.importFile = {};  // the real importer, which stores the path
    auto& model = v.f.make();
    model.importVoiceMemos(false);
    v.f.settle();
    ASSERT_EQ(model.jobs().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(model.jobs(), 0).source, "ボイスメモ");
    EXPECT_EQ(quillmere::testing::item(model.jobs(), 0).sourceKind, SourceKind::voicememo);

    // The stored path keeps the memo from being offered at all. If it reached the importer again,
    // it would be refused as a duplicate and the notice would begin with a count of 0 instead.
    model.importVoiceMemos(false);
    v.f.settle();
    EXPECT_EQ(model.browser().notice(), "新しいボイスメモはありません");
    EXPECT_EQ(recordingCount(v.f.library), 1u);
}

TEST(AppModelImportsTests, AMemoThatFailedInTheLoopIsLeftToTheUsersRequest) {
    VoiceMemoFixture v;
    v.memo("broken.m4a", 600);
    v.importer.failing = {"broken.m4a"};
    auto& model = v.f.make();
    EXPECT_EQ(v.imported(), std::vector<std::string>{"broken.m4a"});
    EXPECT_FALSE(model.browser().notice());  // quiet and nothing imported

    v.pass();
    EXPECT_EQ(v.imported(), std::vector<std::string>{"broken.m4a"});
    EXPECT_FALSE(model.browser().notice());  // nothing new: the loop says nothing

    model.importVoiceMemos(false);
    v.f.settle();
    EXPECT_EQ(v.imported(), (std::vector<std::string>{"broken.m4a", "broken.m4a"}));
    EXPECT_EQ(model.browser().notice(),
              "0件を取り込みました。1件は取り込めませんでした: 取り込み済みです: broken.m4a");
}

TEST(AppModelImportsTests, ABusyImportKeepsTheLoopFromStartingASecond) {
    VoiceMemoFixture v;
    v.memo("a.m4a", 600);
    // Hold the background work so that the first import is still running at the next pass.
    std::deque<std::function<void()>> held;
    // Work goes to this local queue and not to the fixture's, so settle() runs the main thread
    // only and an import stays unfinished until the test runs it.
    v.f.environment.background = [&](std::function<void()> work) {
        held.push_back(std::move(work));
    };
    auto& model = v.f.make();
    ASSERT_EQ(held.size(), 1u);
    v.pass();
    EXPECT_EQ(held.size(), 1u);  // the loop's second pass did nothing

    model.importVoiceMemos(false);  // the user is not held back
    v.f.settle();
    EXPECT_EQ(held.size(), 1u);  // queued behind the running import
    // Finishing one import is what releases the next, and that happens on the main thread. The
    // settle() after each piece of work lets the waiting request reach the queue before the loop
    // checks whether it is empty.
    while (!held.empty()) {
        auto work = std::move(held.front());
        held.pop_front();
        work();
        v.f.settle();
    }
    EXPECT_EQ(v.imported(), (std::vector<std::string>{"a.m4a", "a.m4a"}));
    v.pass();  // no longer busy
    EXPECT_EQ(held.size(), 1u);
}

TEST(AppModelImportsTests, AnUnreadableFolderWarnsOncePerStartOfTheLoop) {
    VoiceMemoFixture v;
    // The folder is named but not created until the end of the test, so the passes before that
    // find it missing.
    const auto folder = v.folder / "memos";
    v.f.environment.voiceMemosFolder = [folder] { return std::optional<fs::path>(folder); };
    auto& model = v.f.make();
    const auto warning = "ボイスメモのフォルダがありません: " + folder.string();
    EXPECT_EQ(model.browser().notice(), warning);
    EXPECT_TRUE(model.voiceMemosUnreadable());

    model.browser().setNotice(std::nullopt);
    v.pass();
    EXPECT_FALSE(model.browser().notice());  // warned already
    model.importVoiceMemos(false);
    EXPECT_EQ(model.browser().notice(), warning);  // a request always says why

    // Turned off and on again: the new loop may warn once more.
    model.browser().setNotice(std::nullopt);
    // Off and on are saved separately. With a single save the switch would look unchanged, and the
    // loop already running, which has given its warning, would simply go on.
    model.editSettings([](AppSettings& s) { s.autoVoiceMemos = false; });
    model.saveSettings();
    model.editSettings([](AppSettings& s) { s.autoVoiceMemos = true; });
    model.saveSettings();
    v.f.settle();
    EXPECT_EQ(model.browser().notice(), warning);

    // Once the folder exists, the next pass clears the unreadable state without a restart or a
    // request.
    fs::create_directories(folder);
    v.pass();
    EXPECT_FALSE(model.voiceMemosUnreadable());
}

TEST(AppModelImportsTests, TurningTheImportOffCancelsTheLoopAndOnImportsAtOnce) {
    VoiceMemoFixture v;
    auto& model = v.f.make();
    EXPECT_TRUE(model.voiceMemoLoopRunning());
    ASSERT_EQ(v.f.timers.size(), 1u);

    // Saving other settings leaves the running loop alone.
    model.editSettings([](AppSettings& s) { s.autoSummary = false; });
    model.saveSettings();
    v.f.settle();
    // A restarted loop would have scheduled a second sleep beside the first, since a held timer
    // stays in the list until pass() takes it.
    EXPECT_EQ(v.f.timers.size(), 1u);

    model.editSettings([](AppSettings& s) { s.autoVoiceMemos = false; });
    model.saveSettings();
    EXPECT_FALSE(model.voiceMemoLoopRunning());
    // Old enough for the loop to take, so an empty import list after the pass can only mean that
    // the cancelled loop did no work.
    v.memo("a.m4a", 600);
    v.pass();  // the cancelled loop's sleep ends: nothing runs, nothing is scheduled
    EXPECT_TRUE(v.imported().empty());
    EXPECT_TRUE(v.f.timers.empty());

    model.editSettings([](AppSettings& s) { s.autoVoiceMemos = true; });
    model.saveSettings();
    v.f.settle();
    EXPECT_EQ(v.imported(), std::vector<std::string>{"a.m4a"});
    EXPECT_EQ(v.f.timers.size(), 1u);
}

TEST(AppModelImportsTests, TheLoopDoesNotStartWithoutALibrary) {
    VoiceMemoFixture v;
    // VoiceMemoFixture saved the switch as on, but a model that cannot open its library has
    // nowhere to import to, so it schedules no sleep.
    v.f.environment.openStore = [](const AppPaths&) -> std::shared_ptr<Store> {
        throw std::runtime_error("開けません");
    };
    auto& model = v.f.make();
    EXPECT_FALSE(model.voiceMemoLoopRunning());
    EXPECT_TRUE(v.f.timers.empty());
}

// The watched folder.

TEST(AppModelImportsTests, TheWatchedFolderSettingStartsAndStopsTheWatcher) {
    AppModelFixture f;
    TempDir dir;
    auto& model = f.make();
    // The watcher exists even when no folder is set. Saving the setting changes only whether it
    // watches, so callers have to ask isWatching() and not rely on the pointer.
    ASSERT_TRUE(model.watcher());
    EXPECT_FALSE(model.watcher()->isWatching());

    model.editSettings([&](AppSettings& s) { s.watchFolder = dir.path().string(); });
    model.saveSettings();
    f.settle();
    EXPECT_TRUE(model.watcher()->isWatching());
    EXPECT_EQ(model.watcher()->folder(), dir.path());

    model.editSettings([](AppSettings& s) { s.watchFolder.clear(); });
    model.saveSettings();
    f.settle();
    EXPECT_FALSE(model.watcher()->isWatching());
}

TEST(AppModelImportsTests, TheBootClockTimerRunsItsWorkOnceOnTheMainThread) {
    int ran = 0;
    const auto main = std::this_thread::get_id();
    std::thread::id ranOn;
    afterOnBootClock(0.05, [&] {
        ++ran;
        ranOn = std::this_thread::get_id();
    });
    afterOnBootClock(0, [&] { ++ran; });  // zero still fires
    // The deadline is generous so that a slow machine does not fail the test; normally the loop
    // ends as soon as both timers have fired. The events have to be processed here, because the
    // timers deliver their work through this thread's event loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ran < 2 && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(ranOn, main);
    // One more turn of the event loop gives a timer that repeats the chance to fire again and push
    // the count past 2.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace quillmere::testing
