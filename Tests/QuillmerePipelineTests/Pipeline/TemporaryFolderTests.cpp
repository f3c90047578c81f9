// Clearing what a killed process left in the library's folder of temporary files.

#include <gtest/gtest.h>

#include <fstream>

#include "QuillmerePipeline/Pipeline/ProcessLock.hpp"
#include "QuillmerePipeline/Pipeline/TemporaryFolder.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text = "kept") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

class TemporaryFolderTests : public ::testing::Test {
protected:
    TempDir dir{"quillmere-tmp"};
    AppPaths paths{dir / "root"};
    fs::path tmp = TemporaryFolder::of(paths);
    /// What lies outside the data root and must survive every clearing.
    fs::path canary = dir / "canary";

    void SetUp() override {
        fs::create_directories(paths.root);
        write(canary / "precious.m4a");
    }
};

TEST_F(TemporaryFolderTests, LeftoversGoWhileLinksInsideAreRemovedNotFollowed) {
    write(tmp / "0f3c2a.m4a", "stitched span");
    write(tmp / "upload" / "deep" / "part", "copy");
    fs::create_symlink(canary, tmp / "to-canary");
    fs::create_symlink(canary / "precious.m4a", tmp / "to-file");
    fs::create_directories(tmp / "empty");

    EXPECT_TRUE(TemporaryFolder::clear(paths));
    EXPECT_TRUE(fs::is_directory(tmp));
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_TRUE(fs::exists(canary / "precious.m4a"));
}

TEST_F(TemporaryFolderTests, NothingIsRemovedWhileTheLibrarysLockIsHeldOrWhenTmpIsALink) {
    write(tmp / "in-use.m4a");
    {
        // The holder is alive and may be stitching there right now.
        const auto held = ProcessLock::acquire(paths.root / "pipeline.lock");
        ASSERT_TRUE(held);
        EXPECT_FALSE(TemporaryFolder::clear(paths));
        EXPECT_TRUE(fs::exists(tmp / "in-use.m4a"));
    }

    // A "tmp" that points elsewhere is never entered: what it points to is not ours.
    fs::remove_all(tmp);
    fs::create_symlink(canary, tmp);
    EXPECT_FALSE(TemporaryFolder::clear(paths));
    EXPECT_TRUE(fs::is_symlink(tmp));
    EXPECT_TRUE(fs::exists(canary / "precious.m4a"));

    // No folder at all: nothing to clear.
    fs::remove(tmp);
    EXPECT_TRUE(TemporaryFolder::clear(paths));
    EXPECT_FALSE(fs::exists(tmp));
}

}  // namespace
}  // namespace quillmere::testing
