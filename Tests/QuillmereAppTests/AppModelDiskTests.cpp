/*
 * Runs the application model on small real disks that are read-only or too small, and checks what
 * the user is told and what remains on the disk. Each test makes a SmallFileSystem, skips itself
 * where the machine cannot provide one, points the fixture's environment at a folder on it and
 * only then creates the model. After each action the queued work is settled before notices, store
 * and files are compared.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AppModelFixture.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/SmallFileSystem.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

/// The model on a data root of the disk's own, opened as the application opens it.
void useDataRoot(AppModelFixture& f, const fs::path& root) {
    // The root is captured by value because the environment keeps the function after this call
    // returns. Call this before make(), which hands the environment to the model.
    f.environment.paths = [root] { return AppPaths(root); };
    // The fixture's own openStore returns the shared test library whatever path it is given.
    // Emptying it makes the model open a store on the disk under test, without which these tests
    // would never touch that disk.
    f.environment.openStore = {};
    f.environment.openReadOnlyStore = {};
    f.environment.readSettings = {};
    f.environment.writeSettings = {};
}

// Gives the regular files below a folder as relative names such as "2026/12/13/meeting.m4a", the
// form a recording's audioPath has, so the two can be compared directly. A folder that does not
// exist gives an empty set, since the error code turns the iterator into the end iterator instead
// of throwing.
std::set<std::string> filesUnder(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_regular_file())
            names.insert(it->path().lexically_relative(folder).string());
    return names;
}

TEST(AppModelDiskTests, AReadOnlyDataRootOpensTheLibraryToBrowseAndSearchAndRefusesWrites) {
    SmallFileSystem disk(4 * 1024 * 1024);
    if (disk.skipReason())
        GTEST_SKIP() << *disk.skipReason();
    const auto root = disk.path() / "Quillmere";
    // Declared outside the block because the id is needed after the store that produced it has
    // closed.
    std::int64_t conversationID = 0;
    {
        // The store is destroyed at the end of this block, before the disk turns read-only, so the
        // model later opens a library that nobody else is writing.
        Store store{AppPaths(root)};
        Store::NewRecording recording;
        recording.source = "テスト";
        recording.sourceKind = SourceKind::file;
        recording.originalName = "meeting.m4a";
        recording.startedAt = TestLibrary::fixedNow.adding(-3600);
        recording.duration = 60;
        recording.audioPath = "2026/12/13/meeting.m4a";
        recording.audioFormat = "m4a";
        recording.sha256 = std::string(64, 'a');
        conversationID = store.insertRecording(recording).conversationID;
        store.saveTranscript(conversationID, "whisper", std::nullopt, "ja-JP",
                             {SegmentDraft(0, 5, "予算の打ち合わせを始めます")}, std::nullopt,
                             [](const std::string& text) { return text; });
    }
    // The folders the library writes into later ("keys" among them) are what fails to be made.
    fs::remove_all(root / "keys");
    if (!disk.makeReadOnly())
        GTEST_SKIP() << *disk.skipReason();

    AppModelFixture f;
    useDataRoot(f, root);
    auto& model = f.make();
    const std::string refusal = "このフォルダには書き込めません: " + root.string();

    // Being unable to write is no startup error as long as a library can be opened: the store is
    // there but marked read-only, and the pipeline, the watcher and editing are off.
    EXPECT_FALSE(model.startupError());
    ASSERT_TRUE(model.store());
    EXPECT_TRUE(model.store()->db.readOnly());
    EXPECT_EQ(model.writeRefusal(), refusal);
    EXPECT_EQ(model.browser().notice(), refusal + "（閲覧と検索だけできます）");
    EXPECT_FALSE(model.pipeline());
    EXPECT_FALSE(model.watcher());
    EXPECT_FALSE(model.canEdit());
    ASSERT_EQ(model.browser().conversations().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(model.browser().conversations(), 0).id, conversationID);

    // The query is a word from the middle of the saved transcript line, so a hit shows that
    // full-text search works without writing to the disk.
    model.browser().setQuery("打ち合わせ");
    // The search answers through Qt's event loop.
    for (int i = 0; i < 100 && model.browser().isSearching(); ++i)
        QCoreApplication::processEvents();
    ASSERT_EQ(model.browser().results().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(model.browser().results(), 0).conversation.id,
              conversationID);
    model.browser().setQuery("");
    f.settle();

    // Each action that writes says why it cannot and leaves the library as it was.
    struct Action {
        const char* name;
        std::function<void()> run;
    };
    // The file "a.wav" is never created. The import must be refused before it looks at its
    // sources, or the notice would speak of a missing file instead.
    const Action actions[] = {
        {"import",
         [&] { model.importFiles({disk.path() / "a.wav"}, SourceKind::file, "ファイル"); }},
        {"settings", [&] { model.saveSettings(); }},
        {"title", [&] { model.setTitle(conversationID, "新しい題"); }},
        {"trash", [&] { model.delete_(conversationID); }},
        {"purge", [&] { model.purge(conversationID); }},
        {"retranscribe", [&] { model.retranscribe(conversationID); }},
    };
    for (const auto& action : actions) {
        SCOPED_TRACE(action.name);
        // All actions leave the same text, so without this reset a silent action would pass on the
        // notice of the one before it.
        model.browser().setNotice(std::nullopt);
        action.run();
        f.settle();
        EXPECT_EQ(model.browser().notice(), refusal);
    }
    // One conversation is still listed after the trash and purge attempts, and the "keys" folder
    // removed earlier has not come back.
    EXPECT_EQ(model.browser().conversations().size(), 1u);
    EXPECT_FALSE(fs::exists(root / "keys"));
}

TEST(AppModelDiskTests, ADataRootThatCannotBeMadeSaysSoInJapanese) {
    SmallFileSystem disk(1024 * 1024);
    if (disk.skipReason())
        GTEST_SKIP() << *disk.skipReason();
    // The disk is locked before the data root exists, so unlike in the test above there is no
    // library to fall back on. The model then has a startup error and no store.
    if (!disk.makeReadOnly())
        GTEST_SKIP() << *disk.skipReason();
    const auto root = disk.path() / "Quillmere";
    AppModelFixture f;
    useDataRoot(f, root);
    auto& model = f.make();
    EXPECT_EQ(model.startupError(), "このフォルダには書き込めません: " + root.string());
    EXPECT_FALSE(model.store());
}

TEST(AppModelDiskTests, ImportingOntoAFullDiskNamesItOnceLeavesNoPartsAndKeepsTheLibraryWhole) {
    // This is 1,572,864 bytes, while the eight sources come to about 2,560,000, so they cannot all
    // be copied whole.
    SmallFileSystem disk(1536 * 1024);
    if (disk.skipReason())
        GTEST_SKIP() << *disk.skipReason();
    TempDir sources;
    std::vector<fs::path> files;
    // Ten seconds of 16-bit mono at 16 kHz: 320 kB each, so the disk holds a few and refuses
    // the rest.
    for (int i = 0; i < 8; ++i) {
        files.push_back(sources / ("tone" + std::to_string(i) + ".wav"));
        // The last argument of tone runs from 300 to 650 in steps of 50, so no two files have the
        // same content and none can be taken for a duplicate of another.
        writeWav(quillmere::testing::lastItem(files), tone(10, 16000, 300 + 50 * i), 16000, 1);
    }
    const auto root = disk.path() / "Quillmere";
    AppModelFixture f;
    useDataRoot(f, root);
    f.environment.importFile = {};  // the real importer
    auto& model = f.make();
    ASSERT_TRUE(model.store());

    model.importFiles(files, SourceKind::file, "ファイル");
    f.settle();

    const auto recordings = model.store()->recentRecordings(100);
    // If every file had fitted, the failure count would be 0 and the checks below would prove
    // nothing about a full disk.
    ASSERT_LT(recordings.size(), files.size()) << "the disk never filled";
    const auto failed = files.size() - recordings.size();
    // With 3 files stored, for example, 5 failed, and the notice gives 3, then 5, then the disk
    // message once with its own count of 5. A file failing for another reason would break the
    // match.
    EXPECT_EQ(model.browser().notice(), std::to_string(recordings.size()) + "件を取り込みました。" +
                                            std::to_string(failed) +
                                            "件は取り込めませんでした: ディスクがいっぱいです（" +
                                            std::to_string(failed) + "件）");
    // Every audio file left belongs to a stored recording: no copy was left half-written.
    std::set<std::string> stored;
    for (const auto& recording : recordings)
        if (recording.audioPath)
            stored.insert(*recording.audioPath);
    // Equality checks both directions: an extra file would be a leftover of a failed copy, and a
    // missing one a recording without its audio.
    EXPECT_EQ(filesUnder(root / "audio"), stored);
    EXPECT_EQ(quillmere::testing::item(model.store()->db.query("PRAGMA integrity_check"), 0)
                  .string("integrity_check"),
              "ok");
}

}  // namespace
}  // namespace quillmere::testing
