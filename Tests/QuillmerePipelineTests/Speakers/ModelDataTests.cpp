#include "QuillmerePipeline/Speakers/ModelData.hpp"

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QuillmerePipeline/Speakers/ModelFile.hpp"
#include "QuillmerePipeline/Speakers/SpeakerBackgroundModel.hpp"
#include "QuillmerePipeline/Speakers/VoicePrinterModel.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

std::vector<std::uint32_t> bits(const std::vector<float>& values) {
    std::vector<std::uint32_t> out;
    for (const float v : values)
        out.push_back(std::bit_cast<std::uint32_t>(v));
    return out;
}

TEST(ModelDataTests, TheCompiledInTablesAreTheDataFilesBitForBit) {
    const std::filesystem::path folder = QUILLMERE_SPEAKER_MODELS;
    struct Case {
        const char* file;
        const ModelData& data;
    };
    const Case cases[] = {
        {"background-wide.txt", ModelData::backgroundWide()},
        {"background-narrow.txt", ModelData::backgroundNarrow()},
        {"background-line.txt", ModelData::backgroundLine()},
        {"voice-printer.txt", ModelData::voicePrinter()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto file = ModelFile::read(folder / c.file);
        ASSERT_EQ(c.data.tables().size(), file.tables.size());
        for (std::size_t t = 0; t < file.tables.size(); ++t) {
            const auto& compiled = c.data.tables()[t];
            EXPECT_EQ(compiled.name, file.tables[t].name);
            EXPECT_EQ(bits({compiled.values.begin(), compiled.values.end()}),
                      bits(file.tables[t].values))
                << file.tables[t].name;
        }
        EXPECT_FALSE(file.comments.empty()) << "the file says where its data comes from";
    }
}

TEST(ModelDataTests, TheBuiltInModelsHaveTheShapesTheirUsersRead) {
    for (const auto* model :
         {&SpeakerBackgroundModel::builtIn(), &SpeakerBackgroundModel::narrowband(),
          &SpeakerBackgroundModel::lineband()}) {
        EXPECT_EQ(model->dimension, 19u);
        ASSERT_GT(model->components, 0u);
        EXPECT_EQ(model->weights.size(), model->components);
        EXPECT_EQ(model->means.size(), model->components * model->dimension);
        EXPECT_EQ(model->variances.size(), model->components * model->dimension);
    }
    const auto& printer = VoicePrinterModel::trained();
    const auto cells = static_cast<std::size_t>(printer.components) *
                       static_cast<std::size_t>(printer.featureSize);
    EXPECT_EQ(printer.featureSize, 38);
    EXPECT_EQ(printer.weights.size(), static_cast<std::size_t>(printer.components));
    EXPECT_EQ(printer.means.size(), cells);
    EXPECT_EQ(printer.variances.size(), cells);
    EXPECT_EQ(printer.centre.size(), cells);
    ASSERT_GT(printer.rows(), 0u);
    EXPECT_EQ(printer.projection.size(), printer.rows() * cells);
}

TEST(ModelDataTests, AWrittenModelFileReadsBackEveryValueExactly) {
    testing::TempDir dir;
    ModelFile model;
    model.comments = {" made by a test", " trained on nothing"};
    model.tables = {
        {"components", {64}},
        {"values",
         {0.1f, 1e-5f, -2.5f, 3.40282347e38f, 1.17549435e-38f, 1e-40f, -0.0f, 0.00511843013f,
          123456.789f, 7.0f}},
        {"offset", {0.791506f}},
    };
    const auto file = dir.path() / "model.txt";
    model.write(file);
    const auto back = ModelFile::read(file);
    EXPECT_EQ(back.comments, model.comments);
    ASSERT_EQ(back.tables.size(), model.tables.size());
    for (std::size_t t = 0; t < model.tables.size(); ++t) {
        EXPECT_EQ(back.tables[t].name, model.tables[t].name);
        EXPECT_EQ(bits(back.tables[t].values), bits(model.tables[t].values));
    }
}

TEST(ModelDataTests, AModelFileNotInItsFormIsRefusedWithItsLine) {
    struct Case {
        const char* name;
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"fewer values than counted", "# c\nweights 3\n1 2\n", "has 2 of its 3 values"},
        {"more values than counted", "weights 2\n1 2 3\n", ":2: weights has more"},
        {"a value that is no number", "weights 2\n1 x\n", ":2: not a finite number: x"},
        {"a value that is not finite", "weights 1\ninf\n", "not a finite number: inf"},
        {"a table without its count", "weights\n1\n", ":1: expected a table's name"},
        {"a count that is no number", "weights two\n1 2\n", ":1: the number of values"},
        {"a count of none", "weights 0\n", ":1: the number of values"},
        {"a comment after the first table", "a 1\n1\n# late\n", ":3: a comment after"},
        {"a name that is a number", "12 1\n1\n", ":1: expected a table's name"},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / "model.txt";
        std::ofstream(file) << c.text;
        try {
            ModelFile::read(file);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.says));
        }
    }
    EXPECT_THROW(ModelFile::read(dir.path() / "absent.txt"), std::runtime_error);
}

TEST(ModelDataTests, AskingForATableTheModelLacksIsAnError) {
    const auto& data = ModelData::backgroundWide();
    EXPECT_THROW(data.values("nothing"), std::out_of_range);
    EXPECT_THROW(data.count("weights"), std::out_of_range);  // many values, not one
    EXPECT_EQ(data.count("components"), 64u);
}

}  // namespace
}  // namespace quillmere
