// The small parts of the pipeline: the progress throttle, the event stream, the process lock,
// the failure texts and the always-on titles.

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "QuillmereCore/SQL/DBError.hpp"
#include "QuillmereCore/System/QuillmereError.hpp"
#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Import/ImportError.hpp"
#include "QuillmerePipeline/Pipeline/FailureText.hpp"
#include "QuillmerePipeline/Pipeline/Pipeline.hpp"
#include "QuillmerePipeline/Pipeline/PipelineEvent.hpp"
#include "QuillmerePipeline/Pipeline/ProcessLock.hpp"
#include "QuillmerePipeline/Pipeline/ProgressThrottle.hpp"
#include "Support/LocalTime.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestThreads.hpp"

namespace fs = std::filesystem;

namespace quillmere {
namespace {

TEST(ProgressThrottleTests, LetsThroughSteps) {
    struct Case {
        std::vector<double> reported;
        std::vector<double> passed;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{0.0, 0.005, 0.012, 0.011, 0.5, 1.0, 1.0}, {0.0, 0.012, 0.011, 0.5, 1.0, 1.0}},
        // The first report always passes, whatever it is.
        {{0.7}, {0.7}},
        {{0.2, nan, 0.205, 0.21}, {0.2, 0.21}},
        // A new phase starts lower.
        {{0.9, 0.1, 0.105, 0.2}, {0.9, 0.1, 0.2}},
        {{0.3, 1.5}, {0.3, 1.5}},
    };
    // The throttle remembers what it let through, so a shared one would lose the free first report
    // from the second case on.
    for (const auto& c : cases) {
        ProgressThrottle throttle;
        std::vector<double> passed;
        for (double f : c.reported)
            if (throttle.shouldPass(f))
                passed.push_back(f);
        EXPECT_EQ(passed, c.passed);
    }
}

TEST(ProgressThrottleTests, ThousandthStepsComeThroughInHundredths) {
    ProgressThrottle throttle;
    std::vector<double> passed;
    for (int i = 0; i <= 1000; ++i)
        if (throttle.shouldPass(i / 1000.0))
            passed.push_back(i / 1000.0);
    // Exact hundredths would give 101 values, 0 to 1. Where rounding makes a step come out just
    // short, the next thousandth passes instead: with steps of 0.011 throughout, 0 to 0.990 are 91
    // values and the final 1 makes 92. The bounds leave room for both.
    ASSERT_GE(passed.size(), 90u);
    ASSERT_LE(passed.size(), 102u);
    // Every step but the last one (1 always passes) is at least a hundredth.
    for (std::size_t i = 1; i + 1 < passed.size(); ++i)
        EXPECT_GE(passed[i] - passed[i - 1], 0.01 - 1e-9) << passed[i];
    EXPECT_EQ(passed.back(), 1.0);
}

// Nothing reads during the 300 yields, so the stream has to drop 300 - 256 = 44 events. They are
// the oldest, which leaves 45 to 300, and a drain takes out all it returns.
TEST(PipelineEventStreamTests, KeepsTheNewest256WhenTheReaderLags) {
    PipelineEventStream stream;
    for (int i = 1; i <= 300; ++i)
        stream.yield(PipelineEvent::started(i, Stage::transcribe));
    const auto events = stream.drain();
    ASSERT_EQ(events.size(), 256u);
    EXPECT_EQ(events.front().recordingID, 45);
    EXPECT_EQ(events.back().recordingID, 300);
    EXPECT_TRUE(stream.drain().empty());
}

TEST(PipelineEventStreamTests, ReaderWaitsForEventsFromOtherThreads) {
    PipelineEventStream stream;
    EXPECT_EQ(stream.next(std::chrono::milliseconds(1)), std::nullopt);
    std::thread producer(quillmere::testing::failuresReported([&] {
        for (int i = 0; i < 10; ++i)
            stream.yield(PipelineEvent::progress(1, Stage::extra, i / 10.0));
    }));
    std::vector<double> seen;
    // A timeout breaks the loop, so a lost event ends in a failed count instead of a hang.
    while (seen.size() < 10)
        if (auto e = stream.next(std::chrono::seconds(5)))
            seen.push_back(e->fraction);
        else
            break;
    // Joined before the assertion below: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    producer.join();
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen.back(), 0.9);
}

TEST(ProcessLockTests, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    testing::TempDir dir;
    const auto file = dir / "pipeline.lock";
    auto first = ProcessLock::acquire(file);
    ASSERT_TRUE(first);
    // The mask leaves out the set-id and sticky bits, so the comparison is with plain 0600.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Both attempts come from one process, so the lock must also refuse a second holder there, not
    // just another process.
    EXPECT_FALSE(ProcessLock::acquire(file));
    first.reset();
    // Letting go leaves the file behind. Its presence therefore says nothing about whether the
    // lock is held.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(ProcessLock::acquire(file));
}

TEST(ProcessLockTests, FileThatCannotBeOpenedGivesNoLock) {
    testing::TempDir dir;
    EXPECT_FALSE(ProcessLock::acquire(dir / "missing-folder" / "pipeline.lock"));
    // A folder in the lock's place.
    fs::create_directory(dir / "pipeline.lock");
    EXPECT_FALSE(ProcessLock::acquire(dir / "pipeline.lock"));
}

// A QuillmereError gets its code appended, other exceptions give their own text, and a thrown
// value that is no exception, here the int 42, falls back to a fixed text.
TEST(FailureTextTests, TextsOfEachKindOfError) {
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    const Case cases[] = {
        {std::make_exception_ptr(QuillmereError(10, "音声がありません")),
         "音声がありません（Quillmere エラー 10）"},
        {std::make_exception_ptr(ImportError::duplicate("a.m4a")), "取り込み済みです: a.m4a"},
        {std::make_exception_ptr(std::runtime_error("壊れています")), "壊れています"},
        {std::make_exception_ptr(42), "不明なエラー"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FailureText::of(c.error), c.text);
    // Compared with the error's own description, so the wording can change without touching this
    // test.
    const EngineError engine(EngineError::Kind::audio, "x.m4a");
    EXPECT_EQ(FailureText::of(std::make_exception_ptr(engine)), engine.description());
}

TEST(FailureTextTests, SkipLines) {
    EXPECT_EQ(FailureText::speakersSkipped(12, "だめ"),
              "話者の聞き分けを飛ばしました（会話 12）: だめ");
    EXPECT_EQ(FailureText::summarySkipped(3, "x"), "要約を飛ばしました（会話 3）: x");
    EXPECT_EQ(FailureText::chunksNotJoined("書斎の Mac", "y"),
              "常時録音をつなげませんでした（書斎の Mac）: y");
}

TEST(ChunkTitleTests, LocalStartTimeInTheTitle) {
    struct Case {
        const char* zone;
        int year, month, day, hour, minute, second;
        std::string title;
    };
    const Case cases[] = {
        {"Asia/Tokyo", 2026, 3, 5, 14, 7, 9, "常時録音_20260305_140709.m4a"},
        {"UTC", 2027, 1, 1, 0, 0, 5, "常時録音_20270101_000005.m4a"},
        {"America/New_York", 2026, 12, 31, 23, 59, 59, "常時録音_20261231_235959.m4a"},
    };
    for (const auto& c : cases) {
        // Set before localTime is called, because both the start time and the title have to be
        // worked out in the same zone.
        testing::ScopedTimeZone zone(c.zone);
        // The extra 0.75 s must be cut off, not rounded: 23:59:59.75 on 31 December stays
        // 20261231_235959, where rounding up would put the title into the next year.
        const auto start =
            testing::localTime(c.year, c.month, c.day, c.hour, c.minute, c.second).adding(0.75);
        EXPECT_EQ(Pipeline::chunkTitle({start, start.adding(60), {}}), c.title) << c.zone;
    }
}

}  // namespace
}  // namespace quillmere
