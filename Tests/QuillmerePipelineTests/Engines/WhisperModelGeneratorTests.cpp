/*
 * Checks that generated Whisper models have the token layout the whisper library relies on and
 * that they can be run. The first test looks at the text token list alone; the fixture then writes
 * one model and one tone for its whole suite, which are used through the C API and through the
 * command line program. The tests only read those files, so their order is free. The weights are
 * random, so no test expects particular recognised words.
 */
#include "Support/WhisperModelGenerator.hpp"

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <whisper.h>

#include "Support/AudioFixtures.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(WhisperModelGeneratorTests, TextTokensAreEveryByteThenDistinctFillerUpToTheSpecialTokens) {
    struct Case {
        int vocab;
        std::size_t textTokens;
    };
    // The text count must not simply follow the vocabulary size: 51866 still gives 50257, so the
    // added language takes its id from the special tokens behind the text.
    const Case cases[] = {{testing::englishVocabulary, 50256},
                          {testing::multilingualVocabulary, 50257},
                          {51866, 50257}};  // the newest multilingual models, one more language
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vocab);
        const auto tokens = testing::whisperTextTokens(c.vocab);
        ASSERT_EQ(tokens.size(), c.textTokens);
        // The set drops duplicates, so 256 one-byte tokens that leave 256 entries prove that each
        // byte value occurs exactly once.
        std::set<unsigned char> bytes;
        for (std::size_t i = 0; i < 256; ++i) {
            ASSERT_EQ(tokens[i].size(), 1u) << i;
            bytes.insert(static_cast<unsigned char>(tokens[i][0]));
        }
        EXPECT_EQ(bytes.size(), 256u);
        // These two positions match the GPT-2 byte order, which is not numeric: the 188 printable
        // bytes (33-126, 161-172, 174-255) come first, then the rest ascending. So "!" (33) is at
        // 0 and the space (32) is at 188 + 32 = 220.
        EXPECT_EQ(tokens[0], "!");
        EXPECT_EQ(tokens[220], " ");
        EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());
    }
    EXPECT_THROW(testing::whisperTextTokens(testing::englishVocabulary - 1), std::invalid_argument);
}

// Lets unique_ptr release the context even when a failed ASSERT returns from the test early.
struct ContextFree {
    void operator()(whisper_context* context) const noexcept { whisper_free(context); }
};

/// One small generated model and two seconds of sound, shared by the cases below.
class WhisperGeneratedModelTests : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The shared folder must exist first, since model()
    // and sound() both dereference it.
    static void SetUpTestSuite() {
        shared = std::make_unique<TempDir>("quillmere-whisper-generated");
        testing::writeRandomWhisperModel(model(), {}, 3);
        testing::writeWav(sound(), testing::tone(2.0, 16000), 16000, 1);
    }
    static void TearDownTestSuite() { shared.reset(); }

    static fs::path model() { return shared->path() / "model.bin"; }
    static fs::path sound() { return shared->path() / "tone.wav"; }

    static inline std::unique_ptr<TempDir> shared;
};

TEST_F(WhisperGeneratedModelTests, LibraryFindsEveryByteAndPlacesItsSpecialTokensAfterTheText) {
    auto params = whisper_context_default_params();
    params.use_gpu = false;
    std::unique_ptr<whisper_context, ContextFree> context(
        whisper_init_from_file_with_params(model().c_str(), params));
    // The library reports a failed load as a null context, which the calls below must not receive.
    ASSERT_TRUE(context);
    whisper_context* ctx = context.get();
    EXPECT_EQ(whisper_n_vocab(ctx), testing::multilingualVocabulary);
    EXPECT_TRUE(whisper_is_multilingual(ctx));
    // The library names the tokens it adds itself; a text token in their place would shift them.
    EXPECT_STREQ(whisper_token_to_str(ctx, whisper_token_eot(ctx)), "[_EOT_]");
    EXPECT_STREQ(whisper_token_to_str(ctx, whisper_token_lang(ctx, whisper_lang_id("ja"))),
                 "[_LANG_ja]");
    EXPECT_STREQ(whisper_token_to_str(ctx, whisper_token_beg(ctx)), "[_BEG_]");
    // Checks the border from the other side: the id just below the end token must still belong to
    // the text.
    EXPECT_STRNE(whisper_token_to_str(ctx, whisper_token_eot(ctx) - 1), "[_EOT_]");
    for (const char* text : {" ", "\n", "\xe3\x81\x82"}) {  // the last is "あ" in three bytes
        SCOPED_TRACE(text);
        // Eight slots are ample, as the longest text has three bytes and a token covers at least
        // one.
        whisper_token tokens[8];
        const int count = whisper_tokenize(ctx, text, tokens, 8);
        ASSERT_GT(count, 0);
        // A character may be split into tokens that are not valid UTF-8 by themselves, so only the
        // joined bytes are compared.
        std::string back;
        for (int i = 0; i < count; ++i)
            back += whisper_token_to_str(ctx, tokens[i]);
        EXPECT_EQ(back, text);
    }

    // The library's defaults keep blanks out of a window's first token, which looks up " ".
    auto full = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    full.n_threads = 2;
    full.print_progress = false;
    full.print_timestamps = false;
    // A zero step turns off the retries at higher temperatures, which the poor output of random
    // weights could otherwise trigger.
    full.temperature_inc = 0;
    ASSERT_TRUE(full.suppress_blank);
    const auto samples = testing::tone(2.0, 16000);
    EXPECT_EQ(whisper_full(ctx, full, samples.data(), static_cast<int>(samples.size())), 0);
}

TEST_F(WhisperGeneratedModelTests, CommandLineProgramTranscribesWithIt) {
    const auto program = testing::whisperCommandLine();
    ASSERT_TRUE(fs::exists(program)) << program;
    // Beam size 1 and no temperature fallback keep the decoding short; only the exit status is
    // checked.
    EXPECT_EQ(testing::runQuietly({program.string(), "-m", model().string(), "-f", sound().string(),
                                   "-t", "2", "-l", "en", "-bs", "1", "-nf"}),
              0);
}

}  // namespace
}  // namespace quillmere
