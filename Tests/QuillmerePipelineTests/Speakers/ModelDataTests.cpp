/*
 * Holds the speaker models built into the library to the text files they come from, and checks the
 * reader and writer of those files. The compiled tables are compared with the files first, then
 * their sizes with the component and feature counts that index them. A hash pins the voice
 * printer's model, so that retraining it cannot pass unnoticed. The remaining tests write small
 * files into a temporary folder, read them back or expect a refusal, and look up tables by name.
 */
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

// Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 differ here though ==
// calls them equal, and a NaN matches itself.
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
        // Stops the test on a mismatch, since the loop below indexes the compiled tables by the
        // file's count. Tables are matched by position, so their order counts too.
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
        // With no components, empty tables would satisfy the size checks below.
        ASSERT_GT(model->components, 0u);
        EXPECT_EQ(model->weights.size(), model->components);
        EXPECT_EQ(model->means.size(), model->components * model->dimension);
        EXPECT_EQ(model->variances.size(), model->components * model->dimension);
    }
    const auto& printer = VoicePrinterModel::trained();
    // Both counts are widened before multiplying, so the product is formed in size_t.
    const auto cells = static_cast<std::size_t>(printer.components) *
                       static_cast<std::size_t>(printer.featureSize);
    EXPECT_EQ(printer.featureSize, 38);
    EXPECT_EQ(printer.weights.size(), static_cast<std::size_t>(printer.components));
    EXPECT_EQ(printer.means.size(), cells);
    EXPECT_EQ(printer.variances.size(), cells);
    EXPECT_EQ(printer.centre.size(), cells);
    ASSERT_GT(printer.rows(), 0u);
    // The projection is stored flat, with one value per cell in each row.
    EXPECT_EQ(printer.projection.size(), printer.rows() * cells);
}

/// FNV-1a over the bits of every table of a voice printer's model.
std::uint64_t fingerprint(const VoicePrinterModel& model) {
    std::uint64_t hash = 14695981039346656037ull;
    auto add = [&](float value) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        // Bytes are taken from the lowest up by shifting, so the hash doesn't depend on the
        // machine's byte order: 1.0f, 0x3f800000, feeds in 00, 00, 80, 3f.
        for (int k = 0; k < 4; ++k) {
            hash ^= (bits >> (8 * k)) & 0xff;
            hash *= 1099511628211ull;
        }
    };
    // The counts go in as well, so the same values divided into another shape give another hash.
    add(static_cast<float>(model.components));
    add(static_cast<float>(model.featureSize));
    // The order of the tables is part of the fingerprint: rearranging them changes the hash of an
    // unchanged model.
    for (const auto* table : {&model.weights, &model.means, &model.variances, &model.centre,
                              &model.projection})
        for (const float v : *table)
            add(v);
    add(model.offset);
    return hash;
}

TEST(ModelDataTests, AVoicePrinterModelTrainedAnewMakesPrintsOfALengthNoEarlierOneMade) {
    // The library tells a stored print's form by its length alone: the newest prints' length is
    // the current form, and voices of any other length are measured again from their
    // recordings. Prints of a model trained anew that kept an earlier length would be compared
    // with that model's prints as if they meant the same.
    const std::size_t earlierLengths[] = {
        40,  // the diarizer's own print, before there was a voice printer
        64,  // the first voice printer's
    };
    constexpr std::uint64_t shippedModel = 0x128f237518a197e6ull;
    const auto& model = VoicePrinterModel::trained();
    // A print's length is taken as the rows plus one, so a map of 63 rows would collide with the
    // earlier length 64.
    for (const std::size_t length : earlierLengths)
        EXPECT_NE(model.rows() + 1, length);
    EXPECT_EQ(fingerprint(model), shippedModel)
        << "a model trained anew: give its map a number of rows whose prints no earlier model "
           "made, add the shipped model's length to the earlier ones, and enter the new model's "
           "fingerprint, 0x"
        << std::hex << fingerprint(model);
}

TEST(ModelDataTests, AWrittenModelFileReadsBackEveryValueExactly) {
    testing::TempDir dir;
    ModelFile model;
    model.comments = {" made by a test", " trained on nothing"};
    // The values include the hard cases for text: the largest finite float, the smallest normal
    // one, 1e-40 below it, and negative zero, whose sign only the comparison of bits can see.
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
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the read. Opening it truncates the file, which lets the cases share one name.
        std::ofstream(file) << c.text;
        try {
            ModelFile::read(file);
            // Reached only when the read accepted the text; the failure is recorded and the
            // remaining cases still run.
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.says));
        }
    }
    EXPECT_THROW(ModelFile::read(dir.path() / "absent.txt"), std::runtime_error);
}

TEST(ModelDataTests, AskingForATableTheModelLacksIsAnError) {
    const auto& data = ModelData::backgroundWide();
    // A wrong request raises std::out_of_range, which is not a std::runtime_error, so a handler
    // for malformed files doesn't catch it.
    EXPECT_THROW(data.values("nothing"), std::out_of_range);
    EXPECT_THROW(data.count("weights"), std::out_of_range);  // many values, not one
    EXPECT_EQ(data.count("components"), 64u);
}

}  // namespace
}  // namespace quillmere
