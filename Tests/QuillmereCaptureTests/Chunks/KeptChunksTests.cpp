// Chunks kept in the working folder after a refusal: their names, and what a retry and a sweep do.

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmereCapture/Chunks/KeptChunks.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

TEST(KeptChunksTests, AKeptNameCarriesTheChunksFacts) {
    struct Case {
        double start, duration, peak;
    };
    const Case cases[] = {{1'797'210'000.25, 120, 0.5}, {0, 0.001, 0}, {1'700'000'000, 119.999, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const FinishedChunk chunk{"/r/6f1c.m4a", Date(c.start), c.duration, c.peak, c.peak};
        const fs::path named = KeptChunks::keptNameOf(chunk);
        EXPECT_EQ(named.parent_path(), "/r");
        EXPECT_EQ(named.extension(), ".m4a");
        const auto facts = KeptChunks::factsInName(named);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->url, named);
        EXPECT_NEAR(facts->startedAt.secondsSince1970, c.start, 0.001);
        EXPECT_NEAR(facts->duration, c.duration, 0.001);
        EXPECT_NEAR(facts->peak, c.peak, 0.000001);
    }
}

TEST(KeptChunksTests, OnlyWellFormedKeptNamesCarryFacts) {
    const char* names[] = {"6f1c.m4a",
                           "6f1c.kept_1_2.m4a",
                           "6f1c.kept_1_2_3_4.m4a",
                           "6f1c.kept_1_x_3.m4a",
                           "6f1c.kept__2_3.m4a",
                           "6f1c.kept_1_2_3",
                           "6f1c.kept_1_2_3 .m4a",
                           "6f1c.m4a.pending.json"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(KeptChunks::factsInName(fs::path("/r") / name), std::nullopt);
    }
    EXPECT_TRUE(KeptChunks::factsInName("/r/6f1c.kept_1_2_3.m4a"));
}

TEST(KeptChunksTests, ARetryLeavesEverythingButKeptChunksAlone) {
    testing::TempDir dir("quillmere-kept");
    const fs::path open = dir / "open.m4a";
    std::ofstream(open) << "the chunk being written";
    const FinishedChunk refused{dir / "a.m4a", Date(1'797'210'000), 120, 0.5, 0.5};
    std::ofstream(refused.url) << "a";
    ASSERT_EQ(KeptChunks::keep(refused), refused.url);
    ASSERT_TRUE(fs::exists(KeptChunks::recordOf(refused.url)));
    const FinishedChunk named{dir / "b.m4a", Date(1'797'210'120), 60, 0.25, 0.25};
    std::ofstream(named.url) << "b";
    fs::rename(named.url, KeptChunks::keptNameOf(named));
    std::ofstream(dir / "orphan.m4a.pending.json") << "{}";

    std::vector<FinishedChunk> offered;
    const auto refuse = [&](const FinishedChunk& chunk) {
        offered.push_back(chunk);
        throw std::runtime_error("満杯です");
    };
    EXPECT_TRUE(KeptChunks::retry(dir.path(), refuse));
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_TRUE(fs::exists(open));
    EXPECT_FALSE(fs::exists(dir / "orphan.m4a.pending.json")) << "a record of nothing goes";
    EXPECT_TRUE(fs::exists(KeptChunks::recordOf(refused.url)));

    offered.clear();
    const auto take = [&](const FinishedChunk& chunk) {
        offered.push_back(chunk);
        fs::remove(chunk.url);
    };
    EXPECT_FALSE(KeptChunks::retry(dir.path(), take));
    ASSERT_EQ(offered.size(), 2u);
    for (const auto& chunk : offered) {
        SCOPED_TRACE(chunk.url);
        const FinishedChunk& expected = chunk.url == refused.url ? refused : named;
        EXPECT_DOUBLE_EQ(chunk.startedAt.secondsSince1970, expected.startedAt.secondsSince1970);
        EXPECT_DOUBLE_EQ(chunk.duration, expected.duration);
        EXPECT_DOUBLE_EQ(chunk.peak, expected.peak);
    }
    EXPECT_FALSE(fs::exists(KeptChunks::recordOf(refused.url)));
    EXPECT_TRUE(fs::exists(open)) << "a retry never clears";
}

TEST(KeptChunksTests, ASweepKeepsWhatIsRefusedAndClearsOnlyWhatIsNotAudio) {
    testing::TempDir base("quillmere-kept");
    const fs::path folder = base / "recording";
    fs::create_directories(folder);
    const fs::path whole = folder / "whole.m4a";
    testing::writeWav(whole, testing::tone(1.5, 16000), 16000, 1);
    std::ofstream(folder / "cut.m4a") << "not audio";
    fs::create_directories(folder / "sub");

    const auto refuse = [](const FinishedChunk&) { throw std::runtime_error("満杯です"); };
    const auto first = KeptChunks::sweep(folder, refuse);
    EXPECT_EQ(first.taken, 0);
    EXPECT_EQ(first.kept, 1);
    EXPECT_EQ(first.lastError, "満杯です");
    EXPECT_TRUE(fs::exists(whole));
    EXPECT_TRUE(fs::exists(KeptChunks::recordOf(whole)));
    EXPECT_FALSE(fs::exists(folder / "cut.m4a"));
    EXPECT_FALSE(fs::exists(folder / "sub"));

    std::vector<FinishedChunk> taken;
    const auto take = [&](const FinishedChunk& chunk) {
        taken.push_back(chunk);
        fs::remove(chunk.url);
    };
    const auto second = KeptChunks::sweep(folder, take);
    EXPECT_EQ(second.taken, 1);
    EXPECT_EQ(second.kept, 0);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_NEAR(taken[0].duration, 1.5, 0.01);
    EXPECT_FALSE(fs::exists(folder)) << "an empty working folder goes";
}

}  // namespace
}  // namespace quillmere
