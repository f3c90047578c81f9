/*
 * Runs a separate program that dies, hangs or ends normally, then checks what a reporter started
 * on the same folder makes of the raw records left behind. All tests but the last build a
 * NextStart, call run() for the process that ends and then start() for the one after it; the
 * temporary folder they share carries records from one start to the next. The last test needs no
 * other process and hands raw files written on the spot straight to CrashDiagnostics::collect.
 */
#include "QuillmereSupport/CrashDiagnostics.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "QuillmereCore/Text/Json.hpp"
#include "Support/PumpMainExecutor.hpp"
#include "Support/SpeechFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::PumpMainExecutor;
using testing::TempDir;

namespace fs = std::filesystem;

/// Runs the diagnostics program against the "raw" folder of `reports`, then starts a reporter on
/// `reports` the way the next start of the application does.
struct NextStart {
    // Has to stay above `reports`, which is initialised from it.
    TempDir dir;
    fs::path reports = dir / "reports";
    std::shared_ptr<PumpMainExecutor> main = std::make_shared<PumpMainExecutor>();

    void run(const std::string& what) {
        testing::runQuietly({QUILLMERE_DIAGNOSTICS_PROGRAM, (reports / "raw").string(), what});
    }
    /// The reporter once the raw records are taken in and `expected` records are pending (the
    /// intake thread's saves come back through the main executor, at the machine's pace).
    std::unique_ptr<ProblemReporter> start(std::size_t expected) {
        ProblemReporter::Options options;
        options.info = [] { return AppInfo{}; };
        auto reporter = std::make_unique<ProblemReporter>("Quillmere", reports, main, options);
        // An emptied raw folder is not enough, as the saves may still be on their way to
        // pending(). The exists() test comes first because fs::is_empty throws for a path that is
        // not there. With `expected` 0 the second half holds at once and the folder alone decides.
        main->pumpUntil([&] {
            return (!fs::exists(reports / "raw") || fs::is_empty(reports / "raw")) &&
                   reporter->pending().size() >= expected;
        });
        main->pump();
        return reporter;
    }
    // The record's file must still be readable, since `bytes` is used unchecked. Text that does
    // not parse gives a null Json, which then fails the callers' contains() checks.
    Json record(const ProblemReporter& reporter, std::size_t i = 0) {
        const auto bytes = reporter.diagnostics(reporter.pending().at(i));
        return json::parse(std::string(bytes->begin(), bytes->end())).value_or(Json());
    }
};

TEST(CrashDiagnosticsTests, ACrashLeavesExactlyOneCrashRecordForTheNextStart) {
    struct Case {
        std::string what;
        std::string signal;
    };
    // std::terminate ends in abort by default, so "terminate" shares SIGABRT with "abort"; the
    // "reason" checked below tells them apart.
    const Case cases[] = {{"abort", "SIGABRT"}, {"segfault", "SIGSEGV"}, {"terminate", "SIGABRT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NextStart next;
        next.run(c.what);
        auto reporter = next.start(1);
        ASSERT_EQ(reporter->pending().size(), 1u);
        EXPECT_EQ(reporter->pending().at(0).kind, "crash");
        const auto payload = next.record(*reporter);
        ASSERT_TRUE(payload.contains("crashDiagnostics"));
        const auto& crash = payload["crashDiagnostics"][0];
        EXPECT_EQ(crash["signal"], c.signal);
        ASSERT_FALSE(crash["callStack"].empty());
        // Frames are named by module and offset, so they can be read without the dead process.
        bool ownFrame = false;
        for (const auto& frame : crash["callStack"])
            ownFrame |= frame.value("module", "") == "QuillmereDiagnosticsProgram";
        EXPECT_TRUE(ownFrame);
        if (c.what == "terminate") {
            EXPECT_EQ(crash["reason"], "terminate");
        }
        // The raw record is gone: a second start finds nothing new.
        auto again = next.start(1);
        // One rather than none: the record saved by the first start is loaded again from
        // `reports`.
        EXPECT_EQ(again->pending().size(), 1u);
    }
}

TEST(CrashDiagnosticsTests, TheCapOfFiveHoldsForCrashRecords) {
    NextStart next;
    // Runs i = 0 to 4 expect i + 1 records; the sixth expects min(6, 5) = 5.
    for (int i = 0; i < 6; ++i) {
        next.run("abort");
        auto reporter = next.start(static_cast<std::size_t>(std::min(i + 1, 5)));
        EXPECT_EQ(reporter->pending().size(), std::min(i + 1, 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(CrashDiagnosticsTests, AHangPastTheThresholdLeavesOneHangRecord) {
    NextStart next;
    next.run("hang");
    auto reporter = next.start(1);
    ASSERT_EQ(reporter->pending().size(), 1u);
    EXPECT_EQ(reporter->pending().at(0).kind, "hang");
    const auto payload = next.record(*reporter);
    ASSERT_TRUE(payload.contains("hangDiagnostics"));
    const auto& hang = payload["hangDiagnostics"][0];
    // Only a lower bound, so a slow machine that measures a longer hang still passes.
    EXPECT_GE(hang["hangDurationSeconds"].get<double>(), 0.3);
    EXPECT_FALSE(hang["callStack"].empty());
}

TEST(CrashDiagnosticsTests, AProgramThatEndsWellLeavesNothing) {
    NextStart next;
    next.run("exit");
    EXPECT_TRUE(next.start(0)->pending().empty());
}

TEST(CrashDiagnosticsTests, DamagedRawRecordsAreDroppedWithoutAPayload) {
    TempDir dir;
    fs::create_directories(dir / "raw");
    std::ofstream(dir / "raw" / "crash-1.raw") << "";
    std::ofstream(dir / "raw" / "crash-2.raw") << "kind elsewhere\nframes\n";
    std::ofstream(dir / "raw" / "crash-3.raw")
        << "kind crash\nsignal x\naddress zz\nframes\n0xq\nmaps\nbad line\n";
    const auto payloads = CrashDiagnostics::collect(dir / "raw");
    // The empty file and the one of an unknown kind give nothing. The third says "kind crash" and
    // still counts as one crash, although its address, frame and map line cannot be read. All
    // three files are removed.
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].crashDiagnostics, 1u);
    EXPECT_TRUE(fs::is_empty(dir / "raw"));
}

}  // namespace
}  // namespace quillmere
