/*
 * Exercises the scan that decides when a file has stopped changing, using real files in temporary
 * folders but scan times passed in as arguments, so no test has to sleep. A file is reported once
 * the previous successful scan saw the same size under the same path and its modification time
 * lies far enough before the scan time. The order of calls therefore matters: a first scan fills
 * `lastSizes`, and a later one on the same SettledFiles object compares against it. Files are
 * backdated so that a test can isolate one of the two conditions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "QuillmereCore/Chunks/SettledFiles.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;
using quillmere::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A whole number of seconds, so offsets such as 5.25 stay exact in a double and the age limit can
// be tested right at its edge.
const Date t0(1'800'000'000.0);

bool anyFile(const fs::path&) { return true; }

/// Writes `size` bytes and sets the file's modification time to `modified`.
void writeFile(const fs::path& p, std::size_t size, Date modified) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement. The bytes must be on file
    // before the time is set below, since a later flush would move the modification time to the
    // present.
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    // Rounding down keeps the nanoseconds non-negative, also before 1970: -1.5 becomes -2 s plus
    // 500'000'000 ns.
    const double whole = std::floor(modified.secondsSince1970);
    const timespec times[2] = {
        {static_cast<time_t>(whole), 0},
        {static_cast<time_t>(whole),
         static_cast<long>(std::lround((modified.secondsSince1970 - whole) * 1e9))}};
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the file's
    // real modification time.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::vector<std::string> names(const std::vector<SettledFiles::File>& files) {
    std::vector<std::string> out;
    for (const auto& f : files)
        out.push_back(f.url.filename().string());
    return out;
}

}  // namespace

// The file is dated 100'000'000 seconds before `t0`, so its age never holds it back and the first
// empty result comes from the missing earlier size alone.
TEST(SettledFilesTests, FileIsReportedAtTheScanAfterTheOneThatFirstSawIt) {
    TempDir dir;
    const fs::path file = dir / "a.m4a";
    writeFile(file, 12345, Date(1'700'000'000.9));
    SettledFiles settled;
    EXPECT_TRUE(settled.scan(dir.path(), anyFile, t0).empty());
    const auto files = settled.scan(dir.path(), anyFile, t0.adding(10));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].url, file);
    // The fraction of the modification time is cut off.
    EXPECT_EQ(files[0].key, file.string() + "|12345|1700000000");
    // An unchanged file is reported again at every scan; the caller filters by key.
    EXPECT_EQ(settled.scan(dir.path(), anyFile, t0.adding(20)), files);
}

TEST(SettledFilesTests, KeyTakesTheWholeSecondsOfTheFileSystemUnrounded) {
    struct Case {
        time_t seconds;
        long nanoseconds;
        const char* key;
    };
    // Through a double, 1700000000.999999999 rounds up to 1700000001.
    const Case cases[] = {{1'700'000'000, 999'999'999, "1700000000"},
                          {1'700'000'000, 900'000'000, "1700000000"},
                          {1'700'000'000, 0, "1700000000"},
                          {-2, 500'000'000, "-1"}};  // cut toward zero
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        TempDir dir;
        const fs::path file = dir / "a.m4a";
        writeFile(file, 3, t0);
        // Set directly as a timespec because writeFile takes a Date, whose double would already
        // have rounded the .999999999 case up.
        const timespec times[2] = {{c.seconds, 0}, {c.seconds, c.nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        SettledFiles settled;
        // Both scans use the same time: what counts is that an earlier scan recorded the size, not
        // how much time passed between them. For the last case, -2 s plus half a second is -1.5,
        // which is cut to -1, where rounding down would give -2.
        settled.scan(dir.path(), anyFile, t0);
        auto found = settled.scan(dir.path(), anyFile, t0);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].key, file.string() + "|3|" + c.key);
    }
}

// The second scan compares 200 with the remembered 100 and holds the file back, but stores 200, so
// the third finds equal sizes. With the old modification time, the size comparison is the one
// condition that can delay the file.
TEST(SettledFilesTests, GrowingFileIsHeldBackUntilOneScanSawItsFinalSize) {
    TempDir dir;
    const fs::path file = dir / "rec.m4a";
    SettledFiles settled;
    writeFile(file, 100, t0.adding(-60));
    EXPECT_TRUE(settled.scan(dir.path(), anyFile, t0).empty());
    writeFile(file, 200, t0.adding(-60));  // grew, modification time left old on purpose
    EXPECT_TRUE(settled.scan(dir.path(), anyFile, t0.adding(10)).empty());
    const auto files = settled.scan(dir.path(), anyFile, t0.adding(20));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].key, file.string() + "|200|" + std::to_string(1'800'000'000 - 60));
}

TEST(SettledFilesTests, RecentlyModifiedFileIsNotSettled) {
    struct Case {
        double modifiedBeforeScan;
        bool reported;
    };
    // The limit is exclusive: an age of exactly 5 seconds is still too recent, 5.25 is enough.
    const Case cases[] = {
        {5.0, false}, {5.25, true}, {4.0, false}, {0, false}, {-100, false} /* in the future */,
        {3600, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modifiedBeforeScan);
        TempDir dir;
        const Date scanAt = t0.adding(10);
        writeFile(dir / "a.wav", 10, scanAt.adding(-c.modifiedBeforeScan));
        SettledFiles settled;
        // Records the size even though the file is too recent at this point. In the 5.25 case its
        // time is `t0` + 4.75, still ahead of this scan, yet the next scan reports it.
        settled.scan(dir.path(), anyFile, t0);
        EXPECT_EQ(settled.scan(dir.path(), anyFile, scanAt).size(), c.reported ? 1u : 0u);
    }
}

TEST(SettledFilesTests, SubfoldersAreScannedAndHiddenEntriesAreNot) {
    TempDir dir;
    const Date old = t0.adding(-60);
    writeFile(dir / "top.m4a", 1, old);
    writeFile(dir / "sub" / "deep" / "inner.m4a", 1, old);
    writeFile(dir / ".hidden.m4a", 1, old);
    writeFile(dir / ".cache" / "inside.m4a", 1, old);
    writeFile(dir / "sub" / ".x" / "inside.m4a", 1, old);
    SettledFiles settled;
    settled.scan(dir.path(), anyFile, t0);
    EXPECT_EQ(names(settled.scan(dir.path(), anyFile, t0.adding(10))),
              (std::vector<std::string>{"inner.m4a", "top.m4a"}));
    // Hidden files leave no entry either, so the two visible files account for the whole map.
    EXPECT_EQ(settled.lastSizes.size(), 2u);
}

// Digits compare as numbers, so 2 comes before 10; a plain byte order would give A1, a10, a2.
TEST(SettledFilesTests, ResultIsInNaturalOrderIgnoringCase) {
    TempDir dir;
    for (const char* name : {"a10.m4a", "a2.m4a", "A1.m4a"})
        writeFile(dir / name, 3, t0.adding(-60));
    SettledFiles settled;
    settled.scan(dir.path(), anyFile, t0);
    EXPECT_EQ(names(settled.scan(dir.path(), anyFile, t0.adding(10))),
              (std::vector<std::string>{"A1.m4a", "a2.m4a", "a10.m4a"}));
}

// The targets live in a second temporary folder, are old enough and pass the filter, so being
// reached through a link is the sole reason to leave them out.
TEST(SettledFilesTests, SymbolicLinksAreNeitherReportedNorFollowed) {
    TempDir dir;
    TempDir outside;
    writeFile(outside / "target.m4a", 5, t0.adding(-60));
    writeFile(outside / "folder" / "elsewhere.m4a", 5, t0.adding(-60));
    fs::create_symlink(outside / "target.m4a", dir / "link.m4a");
    fs::create_directory_symlink(outside / "folder", dir / "linked-folder");
    writeFile(dir / "real.m4a", 5, t0.adding(-60));
    SettledFiles settled;
    settled.scan(dir.path(), anyFile, t0);
    EXPECT_EQ(names(settled.scan(dir.path(), anyFile, t0.adding(10))),
              (std::vector<std::string>{"real.m4a"}));
}

TEST(SettledFilesTests, UnwantedFilesAreNeitherReportedNorRemembered) {
    TempDir dir;
    writeFile(dir / "a.m4a", 5, t0.adding(-60));
    writeFile(dir / "notes.txt", 5, t0.adding(-60));
    const auto audioOnly = [](const fs::path& p) { return p.extension() == ".m4a"; };
    SettledFiles settled;
    settled.scan(dir.path(), audioOnly, t0);
    EXPECT_EQ(names(settled.scan(dir.path(), audioOnly, t0.adding(10))),
              (std::vector<std::string>{"a.m4a"}));
    EXPECT_EQ(settled.lastSizes.count((dir / "notes.txt").string()), 0u);
}

TEST(SettledFilesTests, RenamedFileIsReportedOneScanAfterItsNewNameWasSeen) {
    TempDir dir;
    writeFile(dir / "old.m4a", 5, t0.adding(-60));
    SettledFiles settled;
    settled.scan(dir.path(), anyFile, t0);
    // Renaming keeps size and modification time, but sizes are remembered by path, so the new name
    // starts over as an unseen file.
    fs::rename(dir / "old.m4a", dir / "new.m4a");
    EXPECT_TRUE(settled.scan(dir.path(), anyFile, t0.adding(10)).empty());
    EXPECT_EQ(names(settled.scan(dir.path(), anyFile, t0.adding(20))),
              (std::vector<std::string>{"new.m4a"}));
    // A scan drops paths it no longer finds, which keeps the map from growing with files long
    // gone.
    EXPECT_EQ(settled.lastSizes.count((dir / "old.m4a").string()), 0u);
}

// A failed scan must not be taken for an empty folder: clearing the sizes would make files that
// had already settled wait for one more scan.
TEST(SettledFilesTests, UnreadableFolderGivesNothingAndKeepsTheLastSizes) {
    TempDir dir;
    writeFile(dir / "a.m4a", 5, t0.adding(-60));
    SettledFiles settled;
    settled.scan(dir.path(), anyFile, t0);
    const auto remembered = settled.lastSizes;
    EXPECT_TRUE(settled.scan(dir / "missing", anyFile, t0.adding(10)).empty());
    EXPECT_EQ(settled.lastSizes, remembered);
    // The remembered sizes still count, so the file is reported at the next readable scan.
    EXPECT_EQ(settled.scan(dir.path(), anyFile, t0.adding(20)).size(), 1u);
}
