/*
 * Pins the engine catalogue that the settings show and the functions that fit it to the computer.
 * The catalogue tests compare ids, labels and sizes literally and check that the model store knows
 * each Whisper variant. The machine tests pass text in the form of the Linux proc files, so
 * parsing and rounding do not depend on the computer running them; one call without an argument
 * reads the real memory.
 */
#include "QuillmerePipeline/Engines/EngineInfo.hpp"

#include <gtest/gtest.h>

#include "QuillmerePipeline/Engines/Machine.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"

namespace quillmere {
namespace {

TEST(EngineInfoTests, CatalogueListsSystemSpeechFirstAndFindsIdsExactly) {
    ASSERT_EQ(EngineInfo::all().size(), 2u);
    EXPECT_EQ(EngineInfo::all().at(0).id, "apple");
    EXPECT_EQ(EngineInfo::all().at(1).id, "whisper");
    EXPECT_TRUE(EngineInfo::apple().builtIn);
    EXPECT_TRUE(EngineInfo::apple().variants.empty());
    const auto whisper = EngineInfo::find("whisper");
    ASSERT_TRUE(whisper);
    ASSERT_EQ(whisper->variants.size(), 2u);
    EXPECT_EQ(whisper->variants[0].id, "large-v3-v20240930_626MB");
    EXPECT_EQ(whisper->variants[1].id, "large-v3-v20240930_turbo");
    // Ids are matched with their case, so the display name does not find the engine.
    EXPECT_EQ(EngineInfo::find("Whisper"), std::nullopt);
    EXPECT_EQ(EngineInfo::shortName("apple"), "システム");
    EXPECT_EQ(EngineInfo::shortName("whisper"), "Whisper");
    // An unknown id comes back unchanged instead of failing.
    EXPECT_EQ(EngineInfo::shortName("other"), "other");
}

TEST(EngineInfoTests, EverySizeAScreenShowsComesFromTheCatalogue) {
    // MB of 10^6 bytes: the language data is 466 MiB, the turbo model 1.5 GiB whole and 547 MiB
    // quantised.
    EXPECT_EQ(EngineInfo::apple().languageDataMB, 488);
    EXPECT_EQ(EngineInfo::whisper().languageDataMB, 0);
    struct Case {
        const char* id;
        const char* label;
        int downloadMB;
        int recommendedFromGB;
    };
    const Case cases[] = {
        {"large-v3-v20240930_626MB", "圧縮版（メモリ 8GB のコンピュータ向け）", 574, 0},
        {"large-v3-v20240930_turbo", "通常版（16GB 以上のコンピュータ向け・速い）", 1625, 16},
    };
    const auto& variants = EngineInfo::whisper().variants;
    // Stops the test on a mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(variants.size(), std::size(cases));
    for (std::size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(variants[i],
                  (EngineInfo::Variant{cases[i].id, cases[i].label, cases[i].downloadMB,
                                       cases[i].recommendedFromGB}));
        // Whatever the settings offer, the store can download.
        EXPECT_TRUE(WhisperModel::find(variants[i].id));
    }
    // The summary names the download it asks for, with the catalogue's own size.
    EXPECT_NE(EngineInfo::apple().summary.find(
                  "約 " + std::to_string(EngineInfo::apple().languageDataMB) + "MB"),
              std::string::npos);
}

TEST(EngineInfoTests, RecommendedVariantFollowsMemory) {
    struct Case {
        int memoryGB;
        std::optional<std::string> whisper;
    };
    // The pick is the variant with the highest recommendedFromGB that the memory reaches. The
    // thresholds are 0 and 16, so 15 GB stays with the compressed one, 16 GB moves to turbo, and
    // -1 reaches neither.
    const Case cases[] = {
        {0, "large-v3-v20240930_626MB"},  {8, "large-v3-v20240930_626MB"},
        {15, "large-v3-v20240930_626MB"}, {16, "large-v3-v20240930_turbo"},
        {64, "large-v3-v20240930_turbo"}, {-1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memoryGB);
        const auto variant = EngineInfo::whisper().recommendedVariant(c.memoryGB);
        EXPECT_EQ(variant ? std::optional(variant->id) : std::nullopt, c.whisper);
        // The built-in engine has no variants, so there is nothing to recommend at any memory
        // size.
        EXPECT_EQ(EngineInfo::apple().recommendedVariant(c.memoryGB), std::nullopt);
    }
}

TEST(MachineTests, MemoryIsRoundedGibibytesOfMemTotal) {
    struct Case {
        const char* meminfo;
        int gigabytes;
    };
    // The kB of meminfo are units of 1024 bytes, so the value is divided by 1048576 and rounded to
    // the nearest whole number: 16303048 is about 15.55 and gives 16. The field may stand on any
    // line, and a missing field or number gives 0.
    const Case cases[] = {
        {"MemTotal:       18350080 kB\nMemFree: 1 kB\n", 18},  // 17.5 GiB rounds up
        {"MemFree: 1 kB\nMemTotal:        9437184 kB\n", 9},
        {"MemTotal:       16303048 kB\n", 16},
        {"MemFree: 1 kB\n", 0},
        {"MemTotal: kB\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meminfo);
        EXPECT_EQ(Machine::memoryGB(c.meminfo), c.gigabytes);
    }
    EXPECT_GT(Machine::memoryGB(), 0);
}

TEST(MachineTests, ChipIsTheProcessorModelName) {
    // With several processors the first model name wins.
    EXPECT_EQ(Machine::chip("processor\t: 0\nmodel name\t: AMD EPYC 7B13 64-Core Processor\n"
                            "processor\t: 1\nmodel name\t: other\n"),
              "AMD EPYC 7B13 64-Core Processor");
    // Without a "model name" line the board's "Model" line is used, as on this ARM sample.
    EXPECT_EQ(Machine::chip("processor\t: 0\nBogoMIPS\t: 50.00\n\nModel\t: Raspberry Pi 4\n"),
              "Raspberry Pi 4");
    EXPECT_EQ(Machine::chip(""), "");
}

TEST(MachineTests, ConcurrentHeavyModels) {
    // The table fits (memory - 8) / 4 in whole numbers with a floor of 1: 32 GB gives 6, 64 GB
    // gives 14, while 10 GB and an unknown 0 still allow one model.
    const std::pair<int, int> cases[] = {{8, 1},  {9, 1},  {10, 1},  {16, 2},
                                         {24, 4}, {32, 6}, {64, 14}, {0, 1}};
    for (const auto& [memory, models] : cases) {
        SCOPED_TRACE(memory);
        EXPECT_EQ(Machine::concurrentHeavyModels(memory), models);
    }
}

}  // namespace
}  // namespace quillmere
