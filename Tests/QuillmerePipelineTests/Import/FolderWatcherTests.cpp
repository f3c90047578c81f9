#include "QuillmerePipeline/Import/FolderWatcher.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipelineTests/Import/ImportTestFiles.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TestLibrary;

/// Stands in for the loop's 10-second wait: each wait is noted and lasts until the test lets
/// the loop go on (or the loop is ended), so the test decides when the next scan runs.
struct Gate {
    std::mutex mutex;
    std::condition_variable_any changed;
    int entered = 0;
    int released = 0;
    std::vector<double> waits;

    void sleep(double seconds, std::stop_token stop) {
        std::unique_lock lock(mutex);
        waits.push_back(seconds);
        ++entered;
        const int ticket = released;
        changed.notify_all();
        changed.wait(lock, stop, [&] { return released > ticket; });
    }
    int enteredCount() {
        std::lock_guard lock(mutex);
        return entered;
    }
    bool waitEntered(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        ++released;
        changed.notify_all();
    }
};

/// Sets a file's modification time without following a symbolic link.
void setModified(const fs::path& path, Date when) {
    const double whole = std::floor(when.secondsSince1970);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(whole);
    times[0].tv_nsec = times[1].tv_nsec =
        static_cast<long>(std::lround((when.secondsSince1970 - whole) * 1e9));
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct WatcherFixture {
    TestLibrary library;
    testing::TempDir dir;
    fs::path folder = dir / "録音";
    std::atomic<double> now{TestLibrary::fixedNow.secondsSince1970};
    std::atomic<int> notified{0};
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<FolderWatcher> watcher;

    WatcherFixture() {
        fs::create_directories(folder);
        watcher = FolderWatcher::create(
            library.shared(), [this] { ++notified; }, [this] { return Date(now.load()); },
            [gate = gate](double seconds, std::stop_token stop) { gate->sleep(seconds, stop); });
    }
    ~WatcherFixture() { watcher.reset(); }

    Date clock() const { return Date(now.load()); }
    /// An audio file in the watched folder, last changed `age` seconds before now.
    fs::path add(const std::string& name, double frequency, double age = 60) {
        const fs::path path = folder / name;
        testing::writeToneFile(path, frequency);
        setModified(path, clock().adding(-age));
        return path;
    }
    /// Starts watching and returns once the loop's first scan is done.
    void start(const std::string& path) {
        const int before = gate->enteredCount();
        watcher->watch(path);
        ASSERT_TRUE(gate->waitEntered(before + 1));
    }
    void start() { start(folder.string()); }
    /// Lets the loop wait out its interval and returns once the next scan is done.
    void pass() {
        const int before = gate->enteredCount();
        gate->release();
        ASSERT_TRUE(gate->waitEntered(before + 1));
    }
    std::int64_t rows() {
        return *library.db().query("SELECT COUNT(*) AS n FROM recordings").at(0).int_("n");
    }
    bool imported(const fs::path& path) {
        return library.store().hasRecording(std::string_view(fs::absolute(path).string()));
    }
};

TEST(FolderWatcherTests, AFileIsImportedByTheScanAfterTheOneThatFirstSawIt) {
    WatcherFixture f;
    const fs::path file = f.add("会議.wav", 440);
    f.start();
    EXPECT_EQ(f.rows(), 0);
    EXPECT_EQ(f.notified, 0);
    f.pass();
    ASSERT_EQ(f.rows(), 1);
    EXPECT_EQ(f.notified, 1);
    const auto recording = f.library.store().recentRecordings(1).at(0);
    EXPECT_EQ(recording.sourceKind, SourceKind::watch);
    EXPECT_EQ(recording.source, "録音");
    EXPECT_EQ(recording.originalName, "会議.wav");
    EXPECT_EQ(recording.originalPath, fs::absolute(file).string());
    f.pass();
    EXPECT_EQ(f.rows(), 1);
    EXPECT_EQ(f.notified, 1);
    EXPECT_EQ(f.gate->waits, std::vector<double>(3, 10.0));
}

TEST(FolderWatcherTests, AFileChangedWithinTheLastFiveSecondsWaits) {
    struct Case {
        double age;
        bool importedOnSecondScan;
    };
    const Case cases[] = {{0, false}, {2, false}, {5, false}, {5.5, true}, {3600, true}};
    WatcherFixture f;
    std::vector<fs::path> files;
    double frequency = 300;
    int minute = 10;
    // Files made within one second have the same creation time: a time in each name keeps
    // their recordings apart.
    for (const Case& c : cases)
        files.push_back(
            f.add("20240101_10" + std::to_string(++minute) + "00.wav", frequency += 20, c.age));
    f.start();
    f.pass();
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(f.imported(files[i]), cases[i].importedOnSecondScan) << cases[i].age;
    EXPECT_EQ(f.notified, 1);
    // Once the clock has moved on, the waiting files go in with the next scan.
    f.now = f.now + 10;
    f.pass();
    for (const fs::path& file : files)
        EXPECT_TRUE(f.imported(file)) << file;
    EXPECT_EQ(f.notified, 2);
}

TEST(FolderWatcherTests, AGrowingFileIsImportedOnlyAfterTwoScansSeeTheSameSize) {
    WatcherFixture f;
    const fs::path file = f.folder / "growing.wav";
    double seconds = 1;
    auto grow = [&] {
        testing::writeToneFile(file, 440, seconds += 1);
        setModified(file, f.clock().adding(-60));
    };
    grow();
    f.start();
    for (int i = 0; i < 3; ++i) {
        grow();
        f.pass();
        EXPECT_EQ(f.rows(), 0) << "scan " << i + 2;
    }
    f.pass();
    EXPECT_EQ(f.rows(), 1);
    EXPECT_DOUBLE_EQ(f.library.store().recentRecordings(1).at(0).duration, seconds);
}

TEST(FolderWatcherTests, HiddenEntriesLinksAndOtherFilesAreNeverImported) {
    WatcherFixture f;
    testing::TempDir outside;
    testing::writeToneFile(outside / "real.wav", 500);
    testing::writeToneFile(outside / "dir" / "in-linked-dir.wav", 510);
    const fs::path wanted = f.add("sub/deeper/wanted.wav", 520);
    f.add(".hidden.wav", 530);
    f.add(".hidden-dir/inside.wav", 540);
    f.add("sound.txt", 550);
    fs::create_symlink(outside / "real.wav", f.folder / "link.wav");
    fs::create_directory_symlink(outside / "dir", f.folder / "linked");
    f.start();
    for (int i = 0; i < 3; ++i)
        f.pass();
    EXPECT_EQ(f.rows(), 1);
    EXPECT_TRUE(f.imported(wanted));
}

TEST(FolderWatcherTests, ARejectedFileIsTriedAgainOnlyOnceItsModificationTimeChanges) {
    WatcherFixture f;
    // The library already holds this content, so the watched copy is a duplicate.
    testing::writeToneFile(f.dir / "elsewhere" / "first.wav", 440);
    Importer importer(f.library.shared());
    const auto earlier = importer.importFile(f.dir / "elsewhere" / "first.wav", "テスト",
                                             SourceKind::file, AppSettings());
    fs::copy_file(f.dir / "elsewhere" / "first.wav", f.folder / "copy.wav");
    setModified(f.folder / "copy.wav", f.clock().adding(-60));
    f.start();
    f.pass();
    EXPECT_FALSE(f.imported(f.folder / "copy.wav"));
    EXPECT_EQ(f.notified, 0);

    // Even once the content is no longer in the library, the same version is not tried again.
    f.library.store().deleteConversation(earlier.conversationID);
    f.pass();
    f.pass();
    EXPECT_FALSE(f.imported(f.folder / "copy.wav"));

    setModified(f.folder / "copy.wav", f.clock().adding(-30));
    f.pass();
    EXPECT_TRUE(f.imported(f.folder / "copy.wav"));
    EXPECT_EQ(f.notified, 1);
}

TEST(FolderWatcherTests, ANewFolderOrTheSamePathAgainStartsWithNoSizesButKeepsRejections) {
    WatcherFixture f;
    f.add("a.wav", 440);
    f.start();
    // Watching again forgets the sizes: the next loop's first scan only measures.
    f.start();
    EXPECT_EQ(f.rows(), 0);
    f.pass();
    EXPECT_EQ(f.rows(), 1);

    f.watcher->watch("");
    EXPECT_FALSE(f.watcher->isWatching());
    EXPECT_EQ(f.watcher->folder(), std::nullopt);
    const int waits = f.gate->enteredCount();
    f.watcher->scan();
    EXPECT_EQ(f.gate->enteredCount(), waits);

    // A folder that does not exist scans to nothing and the loop goes on.
    f.start((f.dir / "missing").string());
    f.pass();
    EXPECT_TRUE(f.watcher->isWatching());
    f.watcher->stop();
    EXPECT_FALSE(f.watcher->isWatching());
    EXPECT_EQ(f.watcher->folder(), f.dir / "missing");
}

TEST(FolderWatcherTests, AScanThatImportsSeveralFilesCallsBackOnce) {
    WatcherFixture f;
    f.add("a 20240101_100000.wav", 440);
    f.add("b 20240101_110000.wav", 450);
    f.add("c/d 20240101_120000.wav", 460);
    f.start();
    f.pass();
    EXPECT_EQ(f.rows(), 3);
    EXPECT_EQ(f.notified, 1);
}

TEST(FolderWatcherTests, AnImportedFileComesBackOnlyOnceItsRecordingIsGone) {
    WatcherFixture f;
    const fs::path file = f.add("a.wav", 440);
    f.start();
    f.pass();
    ASSERT_EQ(f.rows(), 1);
    f.pass();
    f.pass();
    EXPECT_EQ(f.rows(), 1);
    EXPECT_EQ(f.notified, 1);

    const auto conversation = f.library.store().recentRecordings(1).at(0);
    f.library.store().deleteConversation(*f.library.store().conversationID(conversation.id));
    EXPECT_EQ(f.rows(), 0);
    f.pass();
    EXPECT_EQ(f.rows(), 1);
    EXPECT_EQ(f.notified, 2);
}

TEST(FolderWatcherTests, TheWatcherCanGoWhileItsLoopWaits) {
    WatcherFixture f;
    f.start();
    std::weak_ptr<FolderWatcher> weak = f.watcher;
    f.watcher.reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace quillmere
