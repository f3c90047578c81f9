/*
 * Runs the model's watched-folder scan over real files in a temporary home and checks which ones
 * are queued, how often, and which errors are shown. A file is sent once two scans in a row find
 * it at the same size: setWatchFolder and a pump give the first scan, and each nextScan gives one
 * more. Files already dealt with are remembered as keys in the stored settings, which outlive a
 * model, whereas the sent count starts at 0 with each new model.
 */
#include "QuillmereRecorder/RecorderModel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereRecorder/WatchedFolderKeys.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A recorder model watching a folder inside the temporary home, with files whose last change
/// lies a minute before the model's clock.
struct RecorderModelWatchFolderTests : ::testing::Test {
    testing::RecorderModelHarness harness;
    // Built from harness.home, so it must stay declared after harness: members are initialised in
    // declaration order.
    fs::path folder = harness.home / "ICレコーダー";

    // Filled by the first audio() call and reused after that; empty means not made yet.
    std::string sound;

    void SetUp() override { fs::create_directories(folder); }

    /// The bytes of a short sound (a WAV file, which reads as audio under any audio name).
    std::string audio() {
        if (sound.empty()) {
            // Written beside the watched folder, not in it, so a scan never takes this file for a
            // recording.
            const fs::path file = harness.home / "sound.wav";
            testing::writeWav(file, testing::tone(0.01, 8000), 8000, 1);
            std::ifstream in(file, std::ios::binary);
            sound.assign(std::istreambuf_iterator<char>(in), {});
            fs::remove(file);
        }
        return sound;
    }

    // Without given bytes the file holds real sound, so it can be queued. The change time is set
    // last, after the stream has closed, because writing would move it to the present.
    fs::path addFile(const fs::path& relative, std::optional<std::string> bytes = std::nullopt) {
        const fs::path file = folder / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << (bytes ? *bytes : audio());
        setChanged(file, harness.now.secondsSince1970 - 60);
        return file;
    }
    // Fractions of a second are cut off by the cast. The seconds count from the Unix epoch, and
    // from_sys converts them to the file clock, which may use another.
    static void setChanged(const fs::path& file, double seconds) {
        fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(
                                      std::chrono::seconds(static_cast<std::int64_t>(seconds)))));
    }

    /// One loop step: the watched-folder interval passes and the next scan runs.
    void nextScan() {
        harness.bootClock->advance(BootClock::watchedFolderInterval);
        harness.main->pump();
    }

    // Keeps the outbox's order, so comparing the result with a list also checks the order of
    // sending.
    static std::vector<std::string> queuedNames(const RecorderModel& model) {
        std::vector<std::string> names;
        for (const auto& item : model.sender()->outbox->items())
            names.push_back(item.meta.name);
        return names;
    }
};

TEST_F(RecorderModelWatchFolderTests, FirstScanLearnsSizesSecondSendsAllOnceRestartSendsNone) {
    addFile("b.mp3");
    addFile("a10.mp3");
    addFile("a2.m4a");
    // Neither this file nor the hidden one may be sent: the first has no audio extension, the
    // second starts with a dot.
    addFile("notes.txt");
    addFile(".hidden.mp3");
    {
        auto model = harness.make();
        model->setWatchFolder(folder.string());
        harness.main->pump();
        EXPECT_TRUE(queuedNames(*model).empty());
        EXPECT_EQ(model->watchSentCount(), 0);
        const auto cyclesBefore = harness.cycles.size();

        nextScan();
        // Numbers in names are compared by value, so a2 comes before a10; plain text order would
        // put a10 first.
        EXPECT_EQ(queuedNames(*model), (std::vector<std::string>{"a2.m4a", "a10.mp3", "b.mp3"}));
        EXPECT_EQ(model->watchSentCount(), 3);
        EXPECT_EQ(model->watchLastSent(), harness.now);
        EXPECT_EQ(model->watchError(), std::nullopt);
        // Three files queued in one scan ask for one cycle, not three.
        EXPECT_EQ(harness.cycles.size(), cyclesBefore + 1);
        ASSERT_GE(model->fileJobs().size(), 3u);
        // The newest job comes first, so index 0 is b.mp3, the last of the three to be queued.
        EXPECT_EQ(quillmere::testing::item(model->fileJobs(), 0).name, "b.mp3");
        EXPECT_EQ(quillmere::testing::item(model->fileJobs(), 0).state,
                  RecorderModel::FileJob::Kind::queued);
        EXPECT_EQ(harness.stored(*model, RecorderModel::watchFolderKey), folder.string());

        nextScan();
        EXPECT_EQ(queuedNames(*model).size(), 3u);
        EXPECT_EQ(model->watchSentCount(), 3);
    }
    // A restart starts the count again and finds every file among the sent keys.
    auto model = harness.make();
    EXPECT_EQ(model->watchFolder(), folder.string());
    // Two scans, because a file not recognised as sent would be queued only once its size had been
    // seen twice.
    nextScan();
    nextScan();
    EXPECT_EQ(queuedNames(*model).size(), 3u);
    EXPECT_EQ(model->watchSentCount(), 0);
}

TEST_F(RecorderModelWatchFolderTests, AGrowingFileWaitsAndAChangedFileIsSentAgain) {
    const std::string whole = audio();
    const fs::path growing = addFile("growing.mp3", whole.substr(0, 40));
    auto model = harness.make();
    model->setWatchFolder(folder.string());
    harness.main->pump();

    std::ofstream(growing, std::ios::binary | std::ios::app) << whole.substr(40);
    // Puts the change time back to the value the first scan saw, so only the size tells the scans
    // apart. The second scan finds 40 bytes grown to the whole file and waits; the third finds the
    // size unchanged and sends it.
    setChanged(growing, harness.now.secondsSince1970 - 60);
    nextScan();
    EXPECT_EQ(model->watchSentCount(), 0);
    nextScan();
    EXPECT_EQ(model->watchSentCount(), 1);

    // A new modification time is a new key: the file is a new recording.
    setChanged(growing, harness.now.secondsSince1970 - 30);
    // One scan is enough this time: the size is already known from the scan before, and only the
    // key is new.
    nextScan();
    EXPECT_EQ(model->watchSentCount(), 2);
}

TEST_F(RecorderModelWatchFolderTests, AFileThatCannotBeQueuedIsNotRetriedAndTheErrorClears) {
    // The extension passes the name filter, so the failure comes only when the content is read.
    addFile("broken.ogg", std::string("OggS but not really"));
    auto model = harness.make();
    model->setWatchFolder(folder.string());
    harness.main->pump();
    nextScan();
    EXPECT_EQ(model->watchError(), "broken.ogg を送れません: 音声として読めません: broken.ogg");
    EXPECT_EQ(model->watchSentCount(), 0);
    EXPECT_TRUE(queuedNames(*model).empty());

    // A retry would bring the same error back, so its absence shows that the failed file is
    // skipped from now on.
    nextScan();
    EXPECT_EQ(model->watchError(), std::nullopt);
    EXPECT_TRUE(queuedNames(*model).empty());
}

TEST_F(RecorderModelWatchFolderTests, AMissingFolderIsReportedAndClearingStopsTheLoop) {
    auto model = harness.make();
    const fs::path missing = harness.home / "外付けディスク";
    model->setWatchFolder(missing.string());
    harness.main->pump();
    EXPECT_EQ(model->watchError(), "見張るフォルダが見つかりません: " + missing.string());

    // An empty path takes effect without a pump: the error goes at once, and the stored setting is
    // removed instead of kept as empty text.
    model->setWatchFolder("");
    EXPECT_EQ(model->watchError(), std::nullopt);
    EXPECT_EQ(harness.stored(*model, RecorderModel::watchFolderKey), std::nullopt);
    // No scan of the old loop comes back with its error.
    nextScan();
    nextScan();
    EXPECT_EQ(model->watchError(), std::nullopt);
}

TEST_F(RecorderModelWatchFolderTests, MoreFilesThanTheKeyLimitAreEachSentOnce) {
    const std::size_t count = WatchedFolderKeys::limit + 3;
    // Spreads the files over subfolders of at most 1000 each, so number 1234 becomes d1/f1234.mp3;
    // the scan therefore has to descend into folders.
    for (std::size_t i = 0; i < count; ++i)
        addFile(fs::path("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i) + ".mp3"));
    {
        auto model = harness.make();
        model->setWatchFolder(folder.string());
        harness.main->pump();
        nextScan();
        EXPECT_EQ(model->watchSentCount(), static_cast<std::int64_t>(count));
        nextScan();
        EXPECT_EQ(model->watchSentCount(), static_cast<std::int64_t>(count));
        // All keys must be stored, three more than the limit. If the list were cut at the limit,
        // the files whose keys were dropped would look new and be sent again.
        EXPECT_EQ(
            WatchedFolderKeys::decode(harness.stored(*model, RecorderModel::watchSentKey)).size(),
            count);
    }
    auto model = harness.make();
    nextScan();
    nextScan();
    EXPECT_EQ(model->watchSentCount(), 0);
    EXPECT_EQ(model->sender()->outbox->items().size(), count);
}

}  // namespace
}  // namespace quillmere
