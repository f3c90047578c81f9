/*
 * Checks how cached audio files are named, found again and trimmed, using real files in temporary
 * folders. The name itself carries the data: an id, an at sign, an offset and an extension, so the
 * lookup tests expect the offset back from the file name alone. The trimming cases give each file
 * a size and an access time, because these and the kept path decide what stays. Table rows run
 * under SCOPED_TRACE, so a failure names its row.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereRecorder/AudioCache.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of its statement, so the byte is on file before the
// resize. The parent folder must exist: the open would fail silently, and resize_file would then
// throw.
void touchFile(const fs::path& path, std::uintmax_t size = 1) {
    std::ofstream(path, std::ios::binary).put('a');
    // Sparse: the trimming rule reads sizes only, so hundreds of megabytes cost nothing here.
    fs::resize_file(path, size);
}

/// Sets the access time (seconds since 1970) and leaves the modification time alone.
void setAccessed(const fs::path& path, long seconds) {
    const struct timespec times[2] = {{seconds, 0}, {0, UTIME_OMIT}};
    // A failed assertion returns from this helper only; the calling test is marked as failed but
    // runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(AudioCacheTests, FileNamesAndOffsets) {
    struct Case {
        std::int64_t id;
        double offset;
        std::string ext;
        std::string name;
    };
    // Whole offsets keep one decimal, so 3600 is written as "3600.0".
    const Case cases[] = {
        {418, 0, "m4a", "418@0.0.m4a"},
        {12, 12.5, "mp3", "12@12.5.mp3"},
        {7, 0.1, "m4a", "7@0.1.m4a"},
        {7, 3600, "flac", "7@3600.0.flac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioCache::fileName(c.id, c.offset, c.ext), c.name);
    }
}

TEST(AudioCacheTests, StoredExtensionKeepsOnlyLettersAndNumbers) {
    struct Case {
        std::string received;
        std::string stored;
    };
    // An extension is kept whole or replaced by "m4a", never repaired: "wav " becomes "m4a", not
    // "wav". Letters outside ASCII count as letters, so the full-width and Japanese ones stay.
    const Case cases[] = {
        {"mp3", "mp3"},   {"m4a", "m4a"},       {"", "m4a"},     {"m4a?", "m4a"},
        {"../x", "m4a"},  {"a/b", "m4a"},       {"wav ", "m4a"}, {"音声", "音声"},
        {"mp3\n", "m4a"}, {"ｍｐ３", "ｍｐ３"}, {"m.4a", "m4a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        EXPECT_EQ(AudioCache::storedExtension(c.received), c.stored);
    }
}

TEST(AudioCacheTests, LookupNeedsTheIdFollowedByTheAtSignAndReadsTheOffset) {
    testing::TempDir dir;
    for (const char* name : {"123@0.0.m4a", "12@x.m4a", "40@7.25.mp3", "5@1.5@2.5.m4a", "6.m4a"})
        touchFile(dir / name);
    struct Case {
        std::int64_t id;
        std::optional<std::string> name;
        double offset;
    };
    // Id 1 begins both "12@" and "123@" yet finds nothing, because the at sign has to follow the
    // whole id.
    const Case cases[] = {
        {12, "12@x.m4a", 0},        // 123@… is another conversation; "x" is no number
        {123, "123@0.0.m4a", 0},    //
        {40, "40@7.25.mp3", 7.25},  //
        {5, "5@1.5@2.5.m4a", 2.5},  // the last "@" piece counts
        {6, std::nullopt, 0},       // no at sign: not a cache name
        {1, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto entry = AudioCache::lookup(dir.path(), c.id);
        ASSERT_EQ(entry.has_value(), c.name.has_value());
        if (entry) {
            EXPECT_EQ(entry->url, dir / *c.name);
            EXPECT_EQ(entry->offset, c.offset);
        }
    }
    EXPECT_EQ(AudioCache::lookup(dir / "missing", 12), std::nullopt);
}

TEST(AudioCacheTests, TrimKeepsTheMostRecentlyUsedFilesThatFitAndTheKeptFile) {
    struct File {
        std::string name;
        std::uintmax_t size;
        long accessed;
    };
    struct Case {
        std::string what;
        std::vector<File> files;
        std::string keep;
        std::vector<std::string> left;
    };
    // The bound is 524'288'000 bytes. In the third case 10 + 524'287'990 meets it exactly, so the
    // next single byte goes over and the file after that goes too. In the last case the first file
    // fills the bound, and the third stays only because it is the kept one.
    const Case cases[] = {
        {"running totals 10M, 310M, 510M and 610M remove only the last",
         {{"1@0.0.m4a", 10'000'000, 4000},
          {"2@0.0.m4a", 300'000'000, 3000},
          {"3@0.0.m4a", 200'000'000, 2000},
          {"4@0.0.m4a", 100'000'000, 1000}},
         "1@0.0.m4a",
         {"1@0.0.m4a", "2@0.0.m4a", "3@0.0.m4a"}},
        {"a kept file beyond the bound stays and every older one goes",
         {{"1@0.0.m4a", 600'000'000, 4000}, {"2@0.0.m4a", 10, 3000}, {"3@0.0.m4a", 10, 2000}},
         "1@0.0.m4a",
         {"1@0.0.m4a"}},
        {"once past the bound, a small older file goes too",
         {{"1@0.0.m4a", 10, 4000},
          {"2@0.0.m4a", 524'287'990, 3000},
          {"3@0.0.m4a", 1, 2000},
          {"4@0.0.m4a", 1, 1000}},
         "1@0.0.m4a",
         {"1@0.0.m4a", "2@0.0.m4a"}},
        {"exactly the bound stays",
         {{"1@0.0.m4a", 524'288'000, 4000}, {"2@0.0.m4a", 1, 3000}},
         "1@0.0.m4a",
         {"1@0.0.m4a"}},
        {"an old kept file survives while newer ones over the bound go",
         {{"1@0.0.m4a", 524'288'000, 4000}, {"2@0.0.m4a", 5, 3000}, {"3@0.0.m4a", 5, 2000}},
         "3@0.0.m4a",
         {"1@0.0.m4a", "3@0.0.m4a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        for (const auto& file : c.files) {
            touchFile(dir / file.name, file.size);
            // This comes after touchFile because the file must exist, and creating it sets its
            // access time to now.
            setAccessed(dir / file.name, file.accessed);
        }
        AudioCache::trim(dir.path(), dir / c.keep);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            left.push_back(entry.path().filename().string());
        // A directory iterator gives no fixed order, so the names are sorted to match the expected
        // lists, which are written in name order.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
    }
}

TEST(AudioCacheTests, TrimOfAMissingFolderDoesNothing) {
    testing::TempDir dir;
    // An exception here would fail the test, and the check below makes sure that the folder is not
    // created on the way.
    AudioCache::trim(dir / "missing", dir / "missing" / "1@0.0.m4a");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace quillmere
