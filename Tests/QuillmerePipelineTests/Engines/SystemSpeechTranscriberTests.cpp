/*
 * Checks how speech is turned into timed lines by two engines: PocketSphinx for American English
 * without a download, and a Whisper model, the language data, for the other locales and, once
 * present, for American English too. The first tests need little more than locale names and
 * hand-made runs; the next ones compare generated or recorded speech with words and times known
 * beforehand. The `LanguageDataTests` fixture then follows the data file through download,
 * resumption, loading, unloading and damage, using a loopback server and a tiny random model.
 * Those tests therefore check the form of the lines and the errors, not the words heard.
 */
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"
#include "QuillmerePipelineTests/Engines/SpeechScenes.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/LoopbackServer.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/WhisperModelGenerator.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using TextRun = SystemSpeechTranscriber::Run;
using testing::LoopbackServer;
using testing::TempDir;

// Only the exact value "true" counts. Tests that need outside tools or a recording fail under CI
// when these are missing, but are skipped elsewhere, so that a badly set up CI machine cannot pass
// unnoticed.
bool underCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// A run holds its start and its duration, not its end: `timed("晴れです。", 1, 2.5)` stores 1 and 1.5.
// The cases below can so be written with the start and end that the resulting lines show.
TextRun timed(const char* text, double start, double end) {
    return {text, std::pair(start, end - start)};
}

// The split is tested as a pure function of the runs and a fallback range, with no audio or engine
// involved.
TEST(SystemSpeechTranscriberSplitTests, CutsAtSentenceMarksAndLongSpans) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<TextRun> runs;
        TimeRange fallback;
        std::vector<SegmentDraft> lines;
    };
    // A line is measured from its first timed run to the end of its latest one. In the 20 second
    // case, "a" and " b" reach from 0 to 21, so the cut comes after " b" and not before it;
    // reaching exactly 20 is still allowed. With "late" at 5–6 and " early" at 1–2, the start
    // stays 5 and the end of 2 is raised to 5. A run without a usable time still gives its text:
    // "x y" takes its range from "y" alone.
    const Case cases[] = {
        {"sentence mark",
         {timed("今日は", 0, 1), timed("晴れです。", 1, 2.5), timed("明日は", 3, 4)},
         {0, 4},
         {{0, 2.5, "今日は晴れです。"}, {3, 4, "明日は"}}},
        {"over 20 seconds cuts after the run that crosses",
         {timed("a", 0, 10), timed(" b", 10, 21), timed(" c", 21, 22)},
         {0, 22},
         {{0, 21, "a b"}, {21, 22, "c"}}},
        {"exactly 20 seconds does not cut",
         {timed("a", 0, 10), timed(" b", 10, 20), timed(" c", 20, 22)},
         {0, 22},
         {{0, 22, "a b c"}}},
        {"runs without times take the result's range",
         {{"Hello.", std::nullopt}, {" Again", std::nullopt}},
         {5, 9},
         {{5, 9, "Hello."}, {5, 9, "Again"}}},
        {"a duration that is not finite gives no time",
         {{"x", std::pair(1.0, nan)}, timed(" y", 2, 3)},
         {0, 9},
         {{2, 3, "x y"}}},
        {"end before start gives end = start",
         {timed("late", 5, 6), timed(" early", 1, 2)},
         {0, 9},
         {{5, 5, "late early"}}},
        {"white space only", {{"  \u3000\t", std::pair(0.0, 1.0)}}, {0, 1}, {}},
        {"trailing line break hides the mark, the last cut still ends the line",
         {timed("Yes.\n", 0, 1), timed("No", 1, 2)},
         {0, 2},
         {{0, 2, "Yes.\nNo"}}},
        {"ideographic space around a mark",
         {timed("はい！\u3000", 0, 1), timed("いいえ", 1, 2)},
         {0, 2},
         {{0, 1, "はい！"}, {1, 2, "いいえ"}}},
        {"no runs", {}, {0, 1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole lists are compared, so a missing or extra line, untrimmed white space or a shifted
        // time fails the case.
        EXPECT_EQ(SystemSpeechTranscriber::split(c.runs, c.fallback), c.lines);
    }
}

TEST(SystemSpeechTranscriberTests, LocalesResolveToTheSupportedOnes) {
    // The order counts here as well as the contents, since vectors are compared element by
    // element.
    EXPECT_EQ(SystemSpeechTranscriber::supportedLocales(),
              (std::vector<std::string>{"ja-JP", "en-US", "en-GB"}));
    SystemSpeechTranscriber transcriber;
    struct Case {
        const char* identifier;
        std::optional<std::string> resolved;
    };
    // Case and the choice of underscore or hyphen do not matter, and a bare language picks one
    // region: "en" gives en-US. An unknown region is not replaced by a known one, so "en-AU" fails
    // although "en" works, and white space is not trimmed, as "ja-JP " shows.
    const Case cases[] = {
        {"en-US", "en-US"},       {"en_US", "en-US"},      {"EN-us", "en-US"},
        {"en", "en-US"},          {"ja-JP", "ja-JP"},      {"ja_jp", "ja-JP"},
        {"ja", "ja-JP"},          {"JA", "ja-JP"},         {"en-GB", "en-GB"},
        {"en_gb", "en-GB"},       {"fr-FR", std::nullopt}, {"en-AU", std::nullopt},
        {"ja-JP ", std::nullopt}, {"jp", std::nullopt},    {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        if (c.resolved) {
            EXPECT_EQ(transcriber.resolveLocale(c.identifier), *c.resolved);
        } else {
            try {
                transcriber.resolveLocale(c.identifier);
                // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets
                // the remaining cases run.
                ADD_FAILURE() << "resolved";
            } catch (const TranscribeError& error) {
                EXPECT_EQ(error.kind(), TranscribeError::Kind::unsupportedLocale);
                // The error carries the identifier as the caller wrote it, not a normalised form.
                EXPECT_EQ(error.identifier(), c.identifier);
                EXPECT_EQ(error.description(),
                          std::string("この言語はシステムの音声認識に対応していません: ") +
                              c.identifier);
            }
            // Asking whether an unsupported locale is installed gives false; it does not throw as
            // resolving does.
            EXPECT_FALSE(transcriber.assetsInstalled(c.identifier));
        }
    }
}

TEST(SystemSpeechTranscriberTests, WithoutLanguageDataOnlyAmericanEnglishIsInstalled) {
    // PocketSphinx's American English model comes with the system's packages.
    TempDir dir("quillmere-sphinx");
    SystemSpeechTranscriber::Options options;
    // The data root lies inside the new temporary folder, so language data installed on the
    // machine cannot change the answers.
    options.paths = AppPaths(dir / "data");
    SystemSpeechTranscriber transcriber(options);
    EXPECT_TRUE(transcriber.assetsInstalled("en-US"));
    EXPECT_TRUE(transcriber.assetsInstalled("en"));
    EXPECT_FALSE(transcriber.assetsInstalled("ja-JP"));
    EXPECT_FALSE(transcriber.assetsInstalled("en-GB"));
}

TEST(SystemSpeechTranscriberTests, UnsupportedOrMissingLocalesFailBeforeReadingTheFile) {
    TempDir dir("quillmere-sphinx");
    SystemSpeechTranscriber::Options options;
    options.paths = AppPaths(dir / "data");
    // The copy is made after the data root is set, so this case lacks both sources of American
    // English: the language data and PocketSphinx's model.
    auto noSphinx = options;
    noSphinx.modelFolder = dir / "no-model";
    struct Case {
        const char* name;
        SystemSpeechTranscriber::Options options;
        const char* locale;
        TranscribeError::Kind kind;
        const char* description;
    };
    const Case cases[] = {
        {"unsupported", options, "fr-FR", TranscribeError::Kind::unsupportedLocale,
         "この言語はシステムの音声認識に対応していません: fr-FR"},
        {"Japanese without language data", options, "ja-JP", TranscribeError::Kind::assetsMissing,
         "音声認識の言語データがありません: 日本語"},
        {"British English without language data", options, "en_GB",
         TranscribeError::Kind::assetsMissing, "音声認識の言語データがありません: 英語（英国）"},
        {"American English without PocketSphinx's model", noSphinx, "en-US",
         TranscribeError::Kind::assetsMissing, "音声認識の言語データがありません: 英語（米国）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemSpeechTranscriber transcriber(c.options);
        try {
            // The WAV does not exist. Getting the locale's own error instead of one about the file
            // shows that the locale is checked first; an exception of another type would escape
            // the catch and fail the test.
            transcriber.transcribe(dir / "missing.wav", c.locale);
            ADD_FAILURE() << "no error";
        } catch (const TranscribeError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.description(), c.description);
        }
        // Nothing was fetched on the way.
        EXPECT_FALSE(fs::exists(ModelStore::base(*options.paths)));
    }
}

TEST(SystemSpeechTranscriberTests, InstallingWithNothingToDoOrNowhereToPutItReportsNothing) {
    std::vector<double> progress;
    // One recorder serves all three calls, so the last check covers the failing calls too.
    const auto record = [&](double f) { progress.push_back(f); };
    // American English works through PocketSphinx without a download.
    SystemSpeechTranscriber().installAssets("en-US", record);
    EXPECT_TRUE(progress.empty());

    // Without a data root the language data has nowhere to go.
    try {
        SystemSpeechTranscriber().installAssets("ja-JP", record);
        ADD_FAILURE() << "no error";
    } catch (const TranscribeError& error) {
        EXPECT_EQ(error.kind(), TranscribeError::Kind::assetsMissing);
        EXPECT_EQ(error.description(), "音声認識の言語データがありません: 日本語");
    }
    // This transcriber has no data root either, yet the error names the locale: an unsupported one
    // is refused before the place for the data matters.
    try {
        SystemSpeechTranscriber().installAssets("fr-FR", record);
        ADD_FAILURE() << "no error";
    } catch (const TranscribeError& error) {
        EXPECT_EQ(error.kind(), TranscribeError::Kind::unsupportedLocale);
    }
    EXPECT_TRUE(progress.empty());
}

TEST(SystemSpeechTranscriberTests, SpeechAfterAPauseLongerThanAReadingBlockKeepsItsTimes) {
    // The file is read a block at a time; a sentence that starts blocks later must be decoded from
    // its own sound and placed at its own time.
    if (!testing::speechToolsAvailable()) {
        // FAIL and GTEST_SKIP both return from the test body, so nothing below runs without the
        // tools.
        if (underCI())
            FAIL() << "espeak-ng and sox are needed";
        GTEST_SKIP() << "espeak-ng or sox missing";
    }
    TempDir dir("quillmere-sphinx-pause");
    // The pause of 65 seconds is counted from the end of the first sentence's trimmed sound.
    // `scene.speech` then holds the true range of each sentence, item 0 for the bread and item 1
    // for the numbers.
    const auto scene = testing::makeScene(
        dir / "scene.wav", {{0.5, "I would like to buy some bread.", "en-us", 150},
                            {65.0, "Good morning, one two three four.", "en-us", 150}});
    const auto lines = SystemSpeechTranscriber().transcribe(scene.wav, "en-US");
    // The text and start of the lines go into the trace, so a failure shows what was really heard.
    std::string all;
    for (const auto& line : lines)
        all += " " + line.text + " [" + std::to_string(line.start) + "]";
    SCOPED_TRACE(all);
    // Counts words, not lines: the break leaves after the first line that holds the word. Spaces
    // around both line and word make it match whole words only, also at either end of the line.
    int heard = 0;
    for (const char* word : {"two", "three", "four"})
        for (const auto& line : lines)
            if ((" " + line.text + " ").find(std::string(" ") + word + " ") != std::string::npos) {
                ++heard;
                // Together the two checks ask for an overlap: the line starts before the sentence
                // ends and ends after it starts. A line timed from the start of its reading block
                // instead of the file would miss the sentence.
                EXPECT_LT(line.start, quillmere::testing::item(scene.speech, 1).upper) << word;
                EXPECT_GT(line.end, quillmere::testing::item(scene.speech, 1).lower) << word;
                break;
            }
    // One of the three words may be misheard; a recogniser's exact output is not what this test
    // pins down.
    EXPECT_GE(heard, 2);
    // One second of slack is given at both ends of the pause. If the first sentence ended at 3 and
    // the second began at 68, a line from 2 to 3.8 would pass, but one from 2 to 4.5 would fail
    // because it runs past 4 and starts before 67. A single line across both sentences fails as
    // well.
    for (const auto& line : lines)
        EXPECT_FALSE(line.end > quillmere::testing::item(scene.speech, 0).upper + 1 &&
                     line.start < quillmere::testing::item(scene.speech, 1).lower - 1)
            << "a line in the pause: " << line.text;
}

TEST(SystemSpeechTranscriberTests, HearsKeyWordsOfEnglishSpeechAtTheirTimes) {
    if (!testing::speechToolsAvailable()) {
        if (underCI())
            FAIL() << "espeak-ng and sox are needed";
        GTEST_SKIP() << "espeak-ng or sox missing";
    }
    TempDir dir("quillmere-sphinx");
    const auto scene = testing::makeScene(
        dir / "scene.wav", {{0.5, "I would like to buy some bread.", "en-us", 150},
                            {2.0, "Good morning, one two three four.", "en-us", 150}});
    std::vector<double> progress;
    const auto lines = SystemSpeechTranscriber().transcribe(
        scene.wav, "en-US", [&](double f) { progress.push_back(f); });
    ASSERT_FALSE(lines.empty());
    std::string all;
    for (const auto& line : lines)
        all += " " + line.text;
    SCOPED_TRACE(all);

    // `sentence` is an index into `scene.speech`, which has one range per turn in the order of the
    // turns given to `makeScene`.
    struct Key {
        const char* word;
        std::size_t sentence;
    };
    const Key keys[] = {{"like", 0}, {"buy", 0},   {"bread", 0},
                        {"two", 1},  {"three", 1}, {"four", 1}};
    int heard = 0;
    for (const auto& key : keys) {
        for (const auto& line : lines) {
            if ((" " + line.text + " ").find(std::string(" ") + key.word + " ") ==
                std::string::npos)
                continue;
            // Counted once per key word, because the break below ends the search at the first line
            // that holds it.
            ++heard;
            // The line holding the word lies over its sentence.
            EXPECT_LT(line.start, scene.speech[key.sentence].upper) << key.word;
            EXPECT_GT(line.end, scene.speech[key.sentence].lower) << key.word;
            break;
        }
    }
    // Four of six words are enough, which leaves room for mishearing. Since each sentence has
    // three key words, reaching four needs words from both.
    EXPECT_GE(heard, 4);
    for (const auto& line : lines) {
        EXPECT_LE(line.start, line.end);
        // Transcription leaves the speaker unset.
        EXPECT_FALSE(line.speaker);
    }
    ASSERT_FALSE(progress.empty());
    for (double f : progress)
        EXPECT_LE(f, 1.0);
}

/// The words of a text, lower case, without punctuation.
std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The added space closes the last word, which would otherwise be lost when the text ends in a
    // letter.
    for (const char c : text + " ") {
        // The character functions need a value in the range of unsigned char; a plain char may be
        // negative for bytes beyond ASCII.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '\'') {
            // An apostrophe neither ends a word nor becomes part of it, so "Don't stop" gives
            // "dont" and "stop".
            if (c != '\'')
                word += static_cast<char>(std::tolower(u));
        } else if (!word.empty()) {
            // The exchange hands over the finished word and leaves `word` empty for the next one
            // in the same step.
            words.push_back(std::exchange(word, {}));
        }
    }
    return words;
}

/// How many words of `expected` were heard in their order (longest common subsequence).
std::size_t wordsInOrder(const std::vector<std::string>& heard,
                         const std::vector<std::string>& expected) {
    // `table[i][j]` is the result for the first i heard and first j expected words. Row and column
    // 0 stay zero, which stands for an empty side and lets the loops look back without a special
    // case. Hearing "one three two" against "one two three" gives 2: either "two" or "three" can
    // follow "one" in order, not both.
    std::vector<std::vector<std::size_t>> table(heard.size() + 1,
                                                std::vector<std::size_t>(expected.size() + 1));
    for (std::size_t i = 1; i <= heard.size(); ++i)
        for (std::size_t j = 1; j <= expected.size(); ++j)
            table[i][j] = heard[i - 1] == expected[j - 1]
                              ? table[i - 1][j - 1] + 1
                              : std::max(table[i - 1][j], table[i][j - 1]);
    return table[heard.size()][expected.size()];
}

TEST(SystemSpeechTranscriberTests, AmericanEnglishWithoutLanguageDataHearsARealRecording) {
    const auto recording = testing::realSpeechRecording();
    if (!fs::exists(recording)) {
        if (underCI())
            FAIL() << "missing " << recording;
        GTEST_SKIP() << "the recording kept by scripts/setup is missing: " << recording;
    }
    // A data root without language data: PocketSphinx hears it.
    TempDir dir("quillmere-sphinx");
    // The data root is a fresh folder, so American English has no language data to use here and
    // goes to PocketSphinx.
    SystemSpeechTranscriber transcriber(AppPaths(dir / "data"));
    std::vector<double> progress;
    const auto lines =
        transcriber.transcribe(recording, "en-US", [&](double f) { progress.push_back(f); });
    std::string all;
    for (const auto& line : lines)
        all += " " + line.text;
    SCOPED_TRACE(all);
    // Words are compared in order and not by position, so an extra or missed word costs at most
    // itself and does not shift the rest.
    EXPECT_GE(wordsInOrder(wordsOf(all), testing::realSpeechWords()), 12u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].start, lines[i].end);
        if (i > 0) {
            EXPECT_LE(lines[i - 1].start, lines[i].start);
        }
    }
    for (double f : progress)
        EXPECT_LT(f, 1.0);
}

/// A language data file of the test's own (a tiny random-weight multilingual model under the
/// real file name, with its own hash), a loopback server publishing it, a data root and a few
/// seconds of Japanese speech.
class LanguageDataTests : public ::testing::Test {
protected:
    // Runs once for the suite, so the model and the speech are made a single time and shared.
    // Tests must not change them; those that need damaged bytes work on a copy of `published`.
    static void SetUpTestSuite() {
        shared = std::make_unique<TempDir>("quillmere-language-data");
        testing::writeRandomWhisperModel(shared->path() / "model.bin", {}, 3);
        std::ifstream in(shared->path() / "model.bin", std::ios::binary);
        published = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const auto speech = shared->path() / "speech.wav";
        // Without the speech tools a tone of five seconds takes the place of speech. The tests
        // using it still run, because they never check which words come out.
        if (testing::speechToolsAvailable())
            testing::speak("きょうは いい てんき です。 あしたも はれる でしょう。", speech, "ja");
        else
            testing::writeWav(speech, testing::tone(5.0, 16000), 16000, 1);
    }
    static void TearDownTestSuite() { shared.reset(); }

    static fs::path speech() { return shared->path() / "speech.wav"; }

    WhisperModel languageData() const {
        // The hash comes from the generated file itself, so the usual verification can succeed
        // with these bytes under the real file name.
        return {"small", "ggml-small.bin", ModelStore::sha1(shared->path() / "model.bin")};
    }

    // With a server, downloads go to its "/data" path. Without one the URL keeps its default, so a
    // test that calls this without a server must first `install` the data or it would have none to
    // use.
    SystemSpeechTranscriber make(const LoopbackServer* server = nullptr) const {
        SystemSpeechTranscriber::Options options;
        options.paths = paths;
        options.languageData = languageData();
        if (server)
            options.languageDataURL = server->url() + "/data";
        options.threads = 2;
        return SystemSpeechTranscriber(options);
    }

    /// Puts the file in place as a finished download would.
    void install(const std::vector<std::uint8_t>& bytes) const {
        const auto folder = ModelStore::whisperFolder(paths, "small");
        fs::create_directories(folder);
        // Truncating matters when a test replaces a good file with a shorter one: leftover bytes
        // would hide the damage. The stream closes on return, so the bytes are written before the
        // file is used.
        std::ofstream out(folder / "ggml-small.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    // The name joins the model's name, its file name and ".part". The tests look here both for a
    // part that must be kept and for one that must be gone, so a wrong path would make the second
    // kind pass for no reason.
    fs::path part() const { return ModelStore::stagingFolder(paths) / "small-ggml-small.bin.part"; }

    SystemSpeechTranscribing::Progress recorder() {
        return [this](double f) {
            // The lock allows reports from another thread. The tests read `progress` without it,
            // and so only after the call that reports has returned.
            std::lock_guard lock(mutex);
            progress.push_back(f);
        };
    }

    /// Progress of one successful download: from 0 to 1, ending in its only 1.0.
    void expectProgressEndingInOneCompletion() {
        // A fatal check, because `back()` on an empty vector is undefined.
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0);
        // An exact comparison works, since 1.0 must be reported as such and not merely approached.
        // Equal neighbours are allowed below that, so repeated reports of the same value pass.
        EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 1);
        for (std::size_t i = 0; i < progress.size(); ++i) {
            EXPECT_GE(progress[i], 0.0);
            if (i > 0) {
                EXPECT_LE(progress[i - 1], progress[i]);
            }
        }
    }

    // American English is left out on purpose: PocketSphinx can make it count as installed even
    // without this file.
    void expectNotInstalled(const SystemSpeechTranscriber& transcriber) const {
        EXPECT_FALSE(transcriber.assetsInstalled("ja-JP"));
        EXPECT_FALSE(transcriber.assetsInstalled("en-GB"));
        EXPECT_FALSE(fs::exists(ModelStore::whisperFolder(paths, "small") / "ggml-small.bin"));
    }

    static inline std::unique_ptr<TempDir> shared;
    static inline std::vector<std::uint8_t> published;
    // `root` must stay declared before `paths`, which is initialised from it. Both are new for
    // each test, so nothing installed by one test is seen by another.
    TempDir root{"quillmere-language-root"};
    AppPaths paths{root.path() / "data"};
    std::mutex mutex;
    std::vector<double> progress;
};

// `name` must be given in lower case, as only the received key is lowered. The first match wins,
// and a header that is absent gives an empty string.
std::string header(const LoopbackServer::Request& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
        std::string lower = key;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == name)
            return value;
    }
    return {};
}

/// Serves `body` as "/data/ggml-small.bin", honouring "Range: bytes=N-".
LoopbackServer::Reply serve(const LoopbackServer::Request& request,
                            const std::vector<std::uint8_t>& body) {
    if (request.target != "/data/ggml-small.bin")
        return {404, {}, {'n', 'o'}};
    // For a body of 300 bytes, "bytes=100-" leaves "100-" after the prefix; `stoul` stops at the
    // hyphen and gives 100. The reply is then 206 with bytes 100 to 299 and "bytes 100-299/300".
    // Without the header the whole body goes out with 200.
    const auto range = header(request, "range");
    if (range.rfind("bytes=", 0) == 0) {
        const auto start = std::stoul(range.substr(6));
        return {206,
                {{"Content-Range", "bytes " + std::to_string(start) + "-" +
                                       std::to_string(body.size() - 1) + "/" +
                                       std::to_string(body.size())}},
                {body.begin() + static_cast<std::ptrdiff_t>(start), body.end()}};
    }
    return {200, {}, body};
}

TEST_F(LanguageDataTests, DownloadInstallsTheVerifiedFileForEveryLocaleThenReportsNothing) {
    LoopbackServer server([](const auto& request) { return serve(request, published); });
    auto transcriber = make(&server);
    // Shows that the download, and not an earlier state, is what makes the locales installed
    // afterwards.
    expectNotInstalled(transcriber);
    transcriber.installAssets("ja-JP", recorder());
    expectProgressEndingInOneCompletion();
    // One file serves all three locales, although only Japanese was asked for.
    for (const char* locale : {"ja-JP", "en-US", "en-GB"})
        EXPECT_TRUE(transcriber.assetsInstalled(locale)) << locale;
    EXPECT_NO_THROW(ModelStore::verifiedModelFile(paths, languageData()));
    EXPECT_FALSE(fs::exists(part()));

    // Installed: nothing is asked for, nothing reported.
    const int requests = server.requestCount();
    progress.clear();
    transcriber.installAssets("en_GB", recorder());
    transcriber.installAssets("ja", recorder());
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(server.requestCount(), requests);
}

TEST_F(LanguageDataTests, AmericanEnglishNeedsNoDownload) {
    LoopbackServer server([](const auto& request) { return serve(request, published); });
    auto transcriber = make(&server);
    transcriber.installAssets("en-US", recorder());
    EXPECT_TRUE(progress.empty());
    // Having a server to ask is what gives this its meaning: a needless download would succeed and
    // be counted.
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_FALSE(transcriber.assetsInstalled("ja-JP"));
}

TEST_F(LanguageDataTests, InterruptedDownloadResumesWhereItStopped) {
    const std::size_t cut = published.size() / 3;
    int requests = 0;
    std::string secondRange;
    LoopbackServer server([&](const auto& request) {
        // Only the first request is cut short. The announced length is what lets the client tell a
        // broken connection from a complete, smaller file.
        if (++requests == 1)
            // Announces the whole file, then ends the connection after a third of it.
            return LoopbackServer::Reply{
                200,
                {{"Content-Length", std::to_string(published.size())}},
                {published.begin(), published.begin() + static_cast<std::ptrdiff_t>(cut)}};
        secondRange = header(request, "range");
        return serve(request, published);
    });
    auto transcriber = make(&server);
    try {
        transcriber.installAssets("ja-JP", recorder());
        ADD_FAILURE() << "no error";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::download) << error.description();
    }
    // A part is kept for the next attempt, but it is no language data.
    expectNotInstalled(transcriber);
    // A broken download must not report completion, even though it had made some progress.
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 0);
    ASSERT_TRUE(fs::exists(part()));
    EXPECT_EQ(fs::file_size(part()), cut);

    progress.clear();
    transcriber.installAssets("ja-JP", recorder());
    // The part's size is also the offset of the first missing byte: with 100 bytes kept, 0 to 99
    // are there and the request starts at 100.
    EXPECT_EQ(secondRange, "bytes=" + std::to_string(cut) + "-");
    EXPECT_TRUE(transcriber.assetsInstalled("ja-JP"));
    // The matching hash shows that the kept part and the rest were joined without a gap, an
    // overlap or a second copy of the start.
    EXPECT_EQ(ModelStore::sha1(ModelStore::verifiedModelFile(paths, languageData())),
              languageData().sha1);
    expectProgressEndingInOneCompletion();
}

TEST_F(LanguageDataTests, FailedDownloadsInstallNothing) {
    auto other = published;
    // One byte in the middle is inverted and the length stays the same, so only the hash can tell
    // this file from the real one.
    other[other.size() / 2] ^= 0xFF;
    struct Case {
        const char* name;
        std::function<LoopbackServer::Reply(const LoopbackServer::Request&)> server;
        EngineError::Kind kind;
    };
    const Case cases[] = {
        {"404",
         [](const auto&) {
             return LoopbackServer::Reply{404, {}, {'n', 'o'}};
         },
         EngineError::Kind::download},
        {"wrong hash", [&](const auto& r) { return serve(r, other); },
         EngineError::Kind::downloadDamaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        progress.clear();
        // Each case gets its own server, and `progress` is cleared above, so counts and reports
        // from one case do not reach the next.
        LoopbackServer server(c.server);
        auto transcriber = make(&server);
        try {
            transcriber.installAssets("ja-JP", recorder());
            ADD_FAILURE() << "no error";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.description();
        }
        expectNotInstalled(transcriber);
        // Nothing damaged is kept for a later attempt to resume.
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 0);
        // Nor is anything fetched while transcribing.
        const int requests = server.requestCount();
        // Here the locale error is expected, not a download error: with the data missing,
        // transcribing gives up and leaves fetching to `installAssets`.
        EXPECT_THROW(transcriber.transcribe(speech(), "ja-JP"), TranscribeError);
        EXPECT_EQ(server.requestCount(), requests);
    }
}

TEST_F(LanguageDataTests, JapaneseRunsThroughTheLanguageData) {
    // The file is put in place directly, so this test needs no server.
    install(published);
    auto transcriber = make();
    ASSERT_TRUE(transcriber.assetsInstalled("ja-JP"));
    std::vector<double> seen;
    const auto lines =
        transcriber.transcribe(speech(), "ja-JP", [&](double f) { seen.push_back(f); });
    // A random-weight model hears nothing meaningful; what it gives must still be lines.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].text);
        EXPECT_FALSE(lines[i].text.empty());
        EXPECT_GE(lines[i].start, 0.0);
        EXPECT_LE(lines[i].start, lines[i].end);
        EXPECT_FALSE(lines[i].speaker);
        if (i > 0) {
            EXPECT_LE(lines[i - 1].start, lines[i].start);
        }
    }
    // Without this the loop below would pass on an empty list. The lines have no such check,
    // because the random model may give none.
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Completion is the caller's to say.
        EXPECT_LT(seen[i], 1.0);
        EXPECT_GE(seen[i], 0.0);
        if (i > 0) {
            EXPECT_LE(seen[i - 1], seen[i]);
        }
    }
}

TEST_F(LanguageDataTests, LanguageDataStaysLoadedUntilUnloaded) {
    install(published);
    SystemSpeechTranscriber::Options options;
    options.paths = paths;
    options.languageData = languageData();
    options.threads = 2;
    int loads = 0;
    // The counting loader passes the file on to the real one, so transcription works as usual
    // while each load is seen. `loads` is declared before the transcriber and so outlives the
    // reference held here.
    options.loader = [&loads](const fs::path& file) {
        ++loads;
        return SystemSpeechTranscriber::loadLanguageData(file);
    };
    SystemSpeechTranscriber transcriber(options);
    transcriber.unload();  // nothing loaded: nothing happens
    EXPECT_FALSE(transcriber.loaded());
    const auto first = transcriber.transcribe(speech(), "ja-JP");
    transcriber.transcribe(speech(), "en-GB");
    // British English uses the data already loaded for Japanese, so changing the locale costs no
    // second load.
    EXPECT_EQ(loads, 1);
    EXPECT_TRUE(transcriber.loaded());
    transcriber.unload();
    EXPECT_FALSE(transcriber.loaded());
    // Kept or loaded anew, the same data hears the same.
    EXPECT_EQ(transcriber.transcribe(speech(), "ja-JP"), first);
    EXPECT_EQ(loads, 2);

    // Language data that changed on disk is refused, and what was loaded is let go with it.
    auto damaged = published;
    // Half the file no longer has the expected hash.
    damaged.resize(damaged.size() / 2);
    install(damaged);
    try {
        transcriber.transcribe(speech(), "ja-JP");
        ADD_FAILURE() << "no error";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::modelDamaged);
    }
    // The count has not moved, so the changed file was refused before the loader was called.
    EXPECT_EQ(loads, 2);
    EXPECT_FALSE(transcriber.loaded());
    // Deleted, it is no longer installed.
    install(published);
    // Loads the data again, so that the check after the deletion starts from a loaded state and
    // can show that it is let go.
    transcriber.transcribe(speech(), "ja-JP");
    EXPECT_TRUE(transcriber.loaded());
    fs::remove(ModelStore::whisperFolder(paths, "small") / "ggml-small.bin");
    // A deleted file counts as missing assets and gives a `TranscribeError`, unlike a changed one,
    // which gives an `EngineError`.
    EXPECT_THROW(transcriber.transcribe(speech(), "ja-JP"), TranscribeError);
    EXPECT_FALSE(transcriber.loaded());
}

TEST_F(LanguageDataTests, StopEndsTranscriptionAsCancelled) {
    install(published);
    // In the first round the token is already stopped when transcription begins. In the second the
    // first progress report asks for the stop, so the work is under way by then. Both must end in
    // the same error and not in partial lines.
    for (const bool midway : {false, true}) {
        SCOPED_TRACE(midway ? "during" : "before");
        std::stop_source stop;
        if (!midway)
            stop.request_stop();
        try {
            make().transcribe(
                speech(), "ja-JP", [&](double) { stop.request_stop(); }, stop.get_token());
            ADD_FAILURE() << "no error";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Kind::cancelled);
        }
    }
}

TEST_F(LanguageDataTests, ChangedLanguageDataIsRefusedInsteadOfLoaded) {
    // Once present, the language data serves American English too; a file that is no longer
    // the verified one never reaches the library, whatever the locale.
    auto damaged = published;
    damaged.resize(damaged.size() / 2);
    install(damaged);
    auto transcriber = make();
    // American English is the telling case: PocketSphinx could serve it, but a damaged file that
    // is present gives an error instead of a quiet change of engine.
    for (const char* locale : {"ja-JP", "en-US"}) {
        SCOPED_TRACE(locale);
        try {
            transcriber.transcribe(speech(), locale);
            ADD_FAILURE() << "no error";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Kind::modelDamaged);
        }
    }
}

}  // namespace
}  // namespace quillmere
