// Chunks kept in the working folder after a refusal: their names, and what a retry and a sweep do.

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmereCapture/Chunks/KeptChunks.hpp"
#include "QuillmereCore/Records/ChunkFacts.hpp"
#include "QuillmereCore/System/DiagnosticLog.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Each case goes out through keptNameOf and back through factsInName, so a name alone must be
// enough to rebuild the chunk without opening its audio. Start and duration are written as whole
// milliseconds and the peak in millionths, which is where the tolerances below come from: a start
// of 1'797'210'000.25 becomes 1797210000250.
TEST(KeptChunksTests, AKeptNameCarriesTheChunksFacts) {
    struct Case {
        double start, duration, peak;
    };
    // The edges matter here: a start of 0, a duration of one millisecond and a peak of 0 must be
    // read as facts and not as missing ones, and a peak of exactly 1 is still in range.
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
    // Each name breaks one rule: no kept part, two numbers, four numbers, a letter for a number,
    // an empty number, no extension, a space after the last number, and the name of a record
    // instead of a chunk.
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
    // The same numbers in the right form are accepted, so the refusals above come from the form
    // and not from such small values.
    EXPECT_TRUE(KeptChunks::factsInName("/r/6f1c.kept_1_2_3.m4a"));
}

// A kept chunk takes two forms, audio with a record beside it or audio with the facts in its own
// name, and a retry must offer both. A plain file with neither may still be being written, so it
// must be left as it is.
TEST(KeptChunksTests, ARetryLeavesEverythingButKeptChunksAlone) {
    testing::TempDir dir("quillmere-kept");
    const fs::path open = dir / "open.m4a";
    std::ofstream(open) << "the chunk being written";
    const FinishedChunk refused{dir / "a.m4a", Date(1'797'210'000), 120, 0.5, 0.5};
    std::ofstream(refused.url) << "a";
    // The audio stays where it was and only a record is added beside it, which is why the same
    // path comes back.
    ASSERT_EQ(KeptChunks::keep(refused), refused.url);
    ASSERT_TRUE(fs::exists(KeptChunks::recordOf(refused.url)));
    const FinishedChunk named{dir / "b.m4a", Date(1'797'210'120), 60, 0.25, 0.25};
    std::ofstream(named.url) << "b";
    // This chunk gets no record; after the rename its name is the only place that holds its facts.
    fs::rename(named.url, KeptChunks::keptNameOf(named));
    std::ofstream(dir / "orphan.m4a.pending.json") << "{}";

    std::vector<FinishedChunk> offered;
    const auto refuse = [&](const FinishedChunk& chunk) {
        offered.push_back(chunk);
        // Throwing is how a receiver refuses a chunk. Both chunks are still offered, so the first
        // refusal must not end the retry.
        throw std::runtime_error("満杯です");
    };
    // True means that something is still kept and another retry is worthwhile; once both chunks
    // are taken, the same call returns false.
    EXPECT_TRUE(KeptChunks::retry(dir.path(), refuse));
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_TRUE(fs::exists(open));
    EXPECT_FALSE(fs::exists(dir / "orphan.m4a.pending.json")) << "a record of nothing goes";
    EXPECT_TRUE(fs::exists(KeptChunks::recordOf(refused.url)));

    offered.clear();
    const auto take = [&](const FinishedChunk& chunk) {
        offered.push_back(chunk);
        // The receiver moves or removes the audio itself. The retry then drops the record, so that
        // it does not describe a file that is gone.
        fs::remove(chunk.url);
    };
    EXPECT_FALSE(KeptChunks::retry(dir.path(), take));
    ASSERT_EQ(offered.size(), 2u);
    for (const auto& chunk : offered) {
        SCOPED_TRACE(chunk.url);
        // The order in which chunks are offered is left open, so each one is matched by its path.
        // The facts chosen are whole milliseconds and millionths, so even those carried by a name
        // come back exactly.
        const FinishedChunk& expected = chunk.url == refused.url ? refused : named;
        EXPECT_DOUBLE_EQ(chunk.startedAt.secondsSince1970, expected.startedAt.secondsSince1970);
        EXPECT_DOUBLE_EQ(chunk.duration, expected.duration);
        EXPECT_DOUBLE_EQ(chunk.peak, expected.peak);
    }
    EXPECT_FALSE(fs::exists(KeptChunks::recordOf(refused.url)));
    EXPECT_TRUE(fs::exists(open)) << "a retry never clears";
}

// Unlike a retry, a sweep also looks at files without any facts: it measures those that hold audio
// and clears the rest. It runs on a folder nobody is writing to any more.
TEST(KeptChunksTests, ASweepKeepsWhatIsRefusedAndClearsOnlyWhatIsNotAudio) {
    testing::TempDir base("quillmere-kept");
    const fs::path folder = base / "recording";
    fs::create_directories(folder);
    const fs::path whole = folder / "whole.m4a";
    // The content is WAV under an .m4a name, so the sweep has to judge the file by what it holds
    // and not by its extension.
    testing::writeWav(whole, testing::tone(1.5, 16000), 16000, 1);
    std::ofstream(folder / "cut.m4a") << "not audio";
    fs::create_directories(folder / "sub");

    const auto refuse = [](const FinishedChunk&) { throw std::runtime_error("満杯です"); };
    // The refused chunk was a plain file until now. The sweep gives it a record, so from here on
    // it counts as a kept chunk.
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
    // Nothing but the kept chunk and its record is left, so once the chunk is taken the folder is
    // empty and goes as well.
    const auto second = KeptChunks::sweep(folder, take);
    EXPECT_EQ(second.taken, 1);
    EXPECT_EQ(second.kept, 0);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_NEAR(taken[0].duration, 1.5, 0.01);
    EXPECT_FALSE(fs::exists(folder)) << "an empty working folder goes";
}

// Names and records are files anyone can damage: a fact that cannot be true is measured again
// from the chunk's audio (the facts that can be true are kept as told), and a chunk whose audio
// cannot tell it either stays kept aside with a line. None is handed on as it was told.
TEST(KeptChunksTests, DamagedFactsAreMeasuredAgainFromTheAudio) {
    constexpr double told = 1'797'210'000;
    struct Case {
        const char* what;
        std::string name;    // a kept name, or the chunk's name beside `record`
        std::string record;  // empty: the facts are in the name
        bool startAsTold, durationAsTold;
        std::optional<double> toldPeak;  // none: out of range
    };
    // Numbers in names are milliseconds and millionths: in the third case 1797210000000 is the
    // start told, 1500 is 1.5 s and 1500000 is a peak of 1.5, which is out of range. In the
    // second, a peak of 3 means 0.000003, which is tiny but possible, so it is kept although both
    // times beside it are refused.
    const Case cases[] = {
        {"negative in a name", "a.kept_-5_-1_2000000.m4a", "", false, false, std::nullopt},
        {"huge in a name", "b.kept_9223372036854775807_9223372036854775807_3.m4a", "", false,
         false, 0.000003},
        {"peak over 1 in a name", "c.kept_1797210000000_1500_1500000.m4a", "", true, true,
         std::nullopt},
        {"an hour before 1970 in a record", "d.m4a",
         R"({"startedAt": -3600, "duration": 1.5, "peak": 0.25})", false, true, 0.25},
        {"huge duration in a record", "e.m4a",
         R"({"startedAt": 1797210000, "duration": 1e308, "peak": 0.25})", true, false, 0.25},
        {"not a number in a record", "f.m4a",
         R"({"startedAt": 1797210000, "duration": null, "peak": "NaN"})", true, false,
         std::nullopt},
        {"peak over 1 in a record", "g.m4a",
         R"({"startedAt": 1797210000, "duration": 1.5, "peak": 7})", true, true, std::nullopt},
    };
    std::vector<std::string> lines;
    // The sink is shared by the whole process, so the one that was there is held and put back at
    // the end, before the vector this one writes to goes away.
    const auto previous =
        DiagnosticLog::exchangeSink([&](const std::string& line) { lines.push_back(line); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir("quillmere-kept");
        const fs::path chunk = dir / c.name;
        testing::writeWav(chunk, testing::tone(1.5, 16000), 16000, 1);
        if (!c.record.empty())
            std::ofstream(KeptChunks::recordOf(chunk)) << c.record;

        std::vector<FinishedChunk> taken;
        const auto take = [&](const FinishedChunk& offered) {
            // A failed assertion leaves only this lambda. The chunk is then not recorded, and the
            // count after the retry fails too.
            ASSERT_TRUE(fs::exists(offered.url)) << "the audio is there when it is handed on";
            taken.push_back(offered);
            // The new name carries no facts and has no record, so although the file stays in the
            // same folder it is no longer a kept chunk, and the retry can return false.
            fs::rename(offered.url, dir / "taken.m4a");
        };
        lines.clear();
        EXPECT_FALSE(KeptChunks::retry(dir.path(), take));
        ASSERT_EQ(taken.size(), 1u);
        const FinishedChunk& facts = taken.front();
        // A start that was refused has no exact value to compare with, so only its range is
        // checked; the duration and the peak can be compared with the tone.
        EXPECT_TRUE(ChunkFacts::plausibleStart(facts.startedAt)) << facts.startedAt.secondsSince1970;
        EXPECT_TRUE(ChunkFacts::plausibleDuration(facts.duration)) << facts.duration;
        EXPECT_TRUE(ChunkFacts::plausiblePeak(facts.peak)) << facts.peak;
        if (c.startAsTold) {
            EXPECT_DOUBLE_EQ(facts.startedAt.secondsSince1970, told);
        }
        if (c.durationAsTold) {
            EXPECT_DOUBLE_EQ(facts.duration, 1.5);
        } else {
            EXPECT_NEAR(facts.duration, 1.5, 0.01) << "measured from the audio";
        }
        if (c.toldPeak) {
            EXPECT_DOUBLE_EQ(facts.peak, *c.toldPeak);
        } else {
            EXPECT_NEAR(facts.peak, 0.5, 0.05) << "measured from the audio";
        }
        // Neither the names nor these records tell a separate microphone peak, so the overall peak
        // stands for both.
        EXPECT_EQ(facts.micPeak, facts.peak);
        EXPECT_TRUE(fs::exists(dir / "taken.m4a")) << "no audio is lost";
        EXPECT_FALSE(fs::exists(KeptChunks::recordOf(chunk)));
        // One line per chunk and not per fact: the first case has three facts that cannot be true
        // and still logs once.
        EXPECT_EQ(lines.size(), 1u) << "the log says what was measured again";
    }

    // Audio that cannot tell the facts either: kept aside, offered to nobody, with a line.
    testing::TempDir dir("quillmere-kept");
    const fs::path named = dir / "h.kept_-5_-1_2000000.m4a";
    std::ofstream(named) << "no audio in here";
    const fs::path recorded = dir / "i.m4a";
    std::ofstream(recorded) << "no audio either";
    std::ofstream(KeptChunks::recordOf(recorded)) << R"({"startedAt": -1, "duration": 1, "peak": 0})";
    int offered = 0;
    const auto take = [&](const FinishedChunk&) { ++offered; };
    lines.clear();
    EXPECT_TRUE(KeptChunks::retry(dir.path(), take));
    // A sweep clears a plain file without audio, but these two carry the marks of kept chunks, so
    // they stay even though nothing in them can be read.
    const auto swept = KeptChunks::sweep(dir.path(), take);
    EXPECT_EQ(offered, 0);
    EXPECT_EQ(swept.kept, 2);
    ASSERT_TRUE(swept.lastError);
    EXPECT_NE(swept.lastError->find("残しておきます"), std::string::npos) << *swept.lastError;
    EXPECT_TRUE(fs::exists(named));
    EXPECT_TRUE(fs::exists(recorded));
    EXPECT_TRUE(fs::exists(KeptChunks::recordOf(recorded)));
    // Two chunks, each looked at once by the retry and once by the sweep, make four lines.
    EXPECT_EQ(lines.size(), 4u) << "a line for each, at each look";
    DiagnosticLog::exchangeSink(previous);
}

}  // namespace
}  // namespace quillmere
