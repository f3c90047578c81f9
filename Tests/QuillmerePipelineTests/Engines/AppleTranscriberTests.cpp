/*
 * Checks how AppleTranscriber cuts timed text runs into lines, which locales it accepts and in
 * what order it turns bad input down. The table for split needs neither audio nor a model. The
 * locale and asset tests pass paths of files that do not exist, so the error that comes back shows
 * which check ran first: locale, then assets, then the file. The last test transcribes synthesised
 * speech and compares the lines with the known times of its sentences.
 */
#include "QuillmerePipeline/Engines/AppleTranscriber.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "QuillmerePipelineTests/Engines/SpeechScenes.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using TextRun = AppleTranscriber::Run;
using testing::TempDir;

// A run holds its start and its duration, not its end, so the tables can be written with end
// times: timed("b", 10, 21) stores (10, 11).
TextRun timed(const char* text, double start, double end) {
    return {text, std::pair(start, end - start)};
}

TEST(AppleTranscriberSplitTests, CutsAtSentenceMarksAndLongSpans) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<TextRun> runs;
        TimeRange fallback;
        std::vector<SegmentDraft> lines;
    };
    // A line starts at its first timed run and ends at its last one, never before its start: runs
    // at 5-6 and 1-2 give 5-5. The length is tested after a run is added and must exceed 20
    // seconds, so runs up to 21 cut there while runs up to 20 go on. The fallback range serves a
    // line in which no run has a usable time; one timed run is enough to leave it out.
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
        EXPECT_EQ(AppleTranscriber::split(c.runs, c.fallback), c.lines);
    }
}

TEST(AppleTranscriberTests, OnlyAmericanEnglishIsSupported) {
    AppleTranscriber transcriber;
    struct Case {
        const char* identifier;
        std::optional<std::string> resolved;
    };
    // Both separators and the bare language resolve to the same hyphenated name. Another region of
    // English is refused rather than mapped to en-US, and so is an empty identifier.
    const Case cases[] = {{"en-US", "en-US"},      {"en_US", "en-US"},      {"en", "en-US"},
                          {"ja-JP", std::nullopt}, {"en-GB", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        if (c.resolved) {
            EXPECT_EQ(transcriber.resolveLocale(c.identifier), *c.resolved);
            EXPECT_TRUE(transcriber.assetsInstalled(c.identifier));
        } else {
            try {
                transcriber.resolveLocale(c.identifier);
                ADD_FAILURE() << "resolved";
            } catch (const TranscribeError& error) {
                EXPECT_EQ(error.kind(), TranscribeError::Kind::unsupportedLocale);
                EXPECT_EQ(error.description(),
                          std::string("この言語はシステムの音声認識に対応していません: ") +
                              c.identifier);
            }
            // For a locale that resolveLocale throws on, this query answers false instead of
            // throwing.
            EXPECT_FALSE(transcriber.assetsInstalled(c.identifier));
        }
    }
}

TEST(AppleTranscriberTests, UnsupportedLocaleFailsBeforeReadingTheFile) {
    AppleTranscriber transcriber;
    TempDir dir("quillmere-sphinx");
    try {
        // The file does not exist, so an error that names the locale proves that the locale is
        // checked before the file is opened.
        transcriber.transcribe(dir / "missing.wav", "ja-JP");
        ADD_FAILURE() << "no error";
    } catch (const TranscribeError& error) {
        EXPECT_EQ(error.description(), "この言語はシステムの音声認識に対応していません: ja-JP");
    }
    EXPECT_THROW(transcriber.installAssets("ja-JP"), TranscribeError);
}

TEST(AppleTranscriberTests, PresentAssetsInstallWithoutProgressAndMissingOnesFail) {
    int reports = 0;
    // With the assets already there the call returns without a single progress report, so a caller
    // cannot wait for a final 1.0.
    AppleTranscriber().installAssets("en-US", [&](double) { ++reports; });
    EXPECT_EQ(reports, 0);

    TempDir dir("quillmere-sphinx");
    AppleTranscriber::Options missing;
    // The folder is never created. The locale still resolves, which leaves the missing assets as
    // the first thing to fail, ahead of the missing recording.
    missing.modelFolder = dir / "no-model";
    AppleTranscriber without(missing);
    EXPECT_FALSE(without.assetsInstalled("en-US"));
    try {
        without.transcribe(dir / "missing.wav", "en-US");
        ADD_FAILURE() << "no error";
    } catch (const TranscribeError& error) {
        EXPECT_EQ(error.kind(), TranscribeError::Kind::assetsMissing);
        EXPECT_EQ(error.description(), "音声認識の言語データがありません: en-US");
    }
}

TEST(AppleTranscriberTests, HearsKeyWordsOfEnglishSpeechAtTheirTimes) {
    // On a CI machine missing tools fail the test, so it cannot drop out unnoticed; elsewhere it
    // is skipped. Both macros return from the test at once.
    if (!testing::speechToolsAvailable()) {
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "espeak-ng and sox are needed";
        GTEST_SKIP() << "espeak-ng or sox missing";
    }
    TempDir dir("quillmere-sphinx");
    const auto scene = testing::makeScene(
        dir / "scene.wav", {{0.5, "I would like to buy some bread.", "en-us", 150},
                            {2.0, "Good morning, one two three four.", "en-us", 150}});
    std::vector<double> progress;
    const auto lines =
        AppleTranscriber().transcribe(scene.wav, "en-US", [&](double f) { progress.push_back(f); });
    ASSERT_FALSE(lines.empty());
    std::string all;
    for (const auto& line : lines)
        all += " " + line.text;
    SCOPED_TRACE(all);

    struct Key {
        const char* word;
        std::size_t sentence;
    };
    const Key keys[] = {{"like", 0}, {"buy", 0},   {"bread", 0},
                        {"two", 1},  {"three", 1}, {"four", 1}};
    int heard = 0;
    for (const auto& key : keys) {
        for (const auto& line : lines) {
            // Spaces around both texts make this a whole-word match that also works at either end
            // of a line. Case and punctuation count: "bread." would not match "bread".
            if ((" " + line.text + " ").find(std::string(" ") + key.word + " ") ==
                std::string::npos)
                continue;
            // Counted at most once for a key, since the loop stops at the first line that holds
            // the word.
            ++heard;
            // The line holding the word lies over its sentence.
            EXPECT_LT(line.start, scene.speech[key.sentence].upper) << key.word;
            EXPECT_GT(line.end, scene.speech[key.sentence].lower) << key.word;
            break;
        }
    }
    // Two of the six words may be misheard without failing the test; the time checks above apply
    // to the words that were found.
    EXPECT_GE(heard, 4);
    for (const auto& line : lines) {
        EXPECT_LE(line.start, line.end);
        EXPECT_FALSE(line.speaker);
    }
    ASSERT_FALSE(progress.empty());
    for (double f : progress)
        EXPECT_LE(f, 1.0);
}

}  // namespace
}  // namespace quillmere
