#include "QuillmereTransfer/Box/UsedSignatures.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"
#include "Support/LogLines.hpp"
#include "Support/SmallFileSystem.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::BoxHTTP {
namespace {

namespace fs = std::filesystem;
using Take = UsedSignatures::Take;
using quillmere::testing::LogLines;
using quillmere::testing::TempDir;

const double t0 = 1'800'000'000;

Date at(double seconds) { return Date(seconds); }

/// A file whose writes fail with `error` while it is not 0, as a full or read-only disk fails
/// them; otherwise the system's own write.
struct FaultyFile {
    std::atomic<int> error{0};
    UsedSignatures::Write write() {
        return [this](int fd, std::string_view text) {
            const int failing = error.load();
            return failing != 0 ? failing : UsedSignatures::systemWrite(fd, text);
        };
    }
};

TEST(UsedSignaturesTests, AFileThatFailedForAMomentIsTriedAgainAndSaysWhyItRefused) {
    struct Case {
        const char* name;
        int error;
        const char* said;   // why, in the log
        bool fromTheStart;  // failing already when the record is read at start-up
    };
    const Case cases[] = {
        {"a full disk", ENOSPC, "ディスクがいっぱいです", false},
        {"a file made read-only", EACCES, "権限がありません", false},
        {"a read-only disk", EROFS, "読み取り専用", false},
        {"a disk that fails", EIO, "ディスクの読み書きに失敗しました", false},
        {"a full disk at start-up", ENOSPC, "ディスクがいっぱいです", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "used-signatures";
        FaultyFile faulty;
        const LogLines log;
        if (c.fromTheStart)
            faulty.error = c.error;
        UsedSignatures used(file, at(t0), UsedSignatures::defaultPerSender, faulty.write());
        if (!c.fromTheStart) {
            ASSERT_EQ(used.take("a1", "first", t0, at(t0)), Take::fresh);
            faulty.error = c.error;
        }
        // While the file cannot be written nothing new is taken, and the log says why, once.
        EXPECT_EQ(used.take("a1", "second", t0, at(t0)), Take::busy);
        EXPECT_EQ(used.take("a1", "third", t0, at(t0 + 0.5)), Take::busy);
        const auto refusals = log.holding("断っています");
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_NE(refusals[0].find(c.said), std::string::npos) << refusals[0];
        EXPECT_NE(refusals[0].find(file.string()), std::string::npos) << refusals[0];

        // The disk has room again: after the pause the file is written anew and requests go on.
        faulty.error = 0;
        EXPECT_EQ(used.take("a1", "second", t0, at(t0 + 0.5)), Take::busy);
        EXPECT_EQ(used.take("a1", "second", t0, at(t0 + 0.5 + UsedSignatures::retryPause)),
                  Take::fresh);
        EXPECT_EQ(log.holding("また書けるようになりました").size(), 1u);
        EXPECT_EQ(used.take("a1", "third", t0, at(t0 + 3)), Take::fresh);
        EXPECT_EQ(used.take("a1", "second", t0, at(t0 + 3)), Take::used);
        if (!c.fromTheStart) {
            EXPECT_EQ(used.take("a1", "first", t0, at(t0 + 3)), Take::used);
        }

        // Everything taken is in the file: a restart refuses each of them again.
        UsedSignatures restarted(file, at(t0 + 4));
        for (const char* signature : {"second", "third"})
            EXPECT_EQ(restarted.take("a1", signature, t0, at(t0 + 4)), Take::used) << signature;
        if (!c.fromTheStart) {
            EXPECT_EQ(restarted.take("a1", "first", t0, at(t0 + 4)), Take::used);
        }
    }
}

TEST(UsedSignaturesTests, AFailingFileIsTriedAgainAfterAPauseWhicheverWayTheClockMoved) {
    struct Case {
        const char* name;
        double next;  // the clock of the next request, after the failure at t0
        Take taken;
    };
    const Case cases[] = {
        {"at once", t0 + 0.1, Take::busy},
        {"after the pause", t0 + UsedSignatures::retryPause, Take::fresh},
        {"a clock set back", t0 - 60, Take::fresh},
        {"a clock set ahead", t0 + 60, Take::fresh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FaultyFile faulty;
        const LogLines log;
        UsedSignatures used(dir / "used-signatures", at(t0), UsedSignatures::defaultPerSender,
                            faulty.write());
        faulty.error = ENOSPC;
        ASSERT_EQ(used.take("a1", "one", t0, at(t0)), Take::busy);
        faulty.error = 0;
        EXPECT_EQ(used.take("a1", "two", c.next, at(c.next)), c.taken);
    }
}

TEST(UsedSignaturesTests, AClockThatJumpedNeverLetsATakenSignatureInAgain) {
    // Three requests are taken at t0 and captured. Then the library's clock jumps, within one
    // run or between two, and comes back; the captures are tried again.
    struct Case {
        const char* name;
        double jumpTo;  // the library's clock while it is wrong
        bool restartWhileWrong;
        bool restartWhenRight;
    };
    const Case cases[] = {
        {"ten minutes ahead, with a start while ahead", t0 + 600, true, true},
        {"ten minutes ahead, in one run", t0 + 600, false, false},
        {"ten minutes ahead in one run, then a start", t0 + 600, false, true},
        {"a day ahead, with a start while ahead", t0 + 86'400, true, true},
        {"ten minutes behind, with a start while behind", t0 - 600, true, true},
        {"ten minutes behind, in one run", t0 - 600, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "used-signatures";
        auto used = std::make_unique<UsedSignatures>(file, at(t0));
        const std::vector<std::string> captured{"one", "two", "three"};
        for (const auto& signature : captured)
            ASSERT_EQ(used->take("a1", signature, t0, at(t0)), Take::fresh);

        // While the clock is wrong, a request of a sender whose clock agrees with it lets the
        // record drop what that clock says is old.
        if (c.restartWhileWrong) {
            used.reset();
            used = std::make_unique<UsedSignatures>(file, at(c.jumpTo));
        }
        EXPECT_EQ(used->take("b2", "elsewhere", c.jumpTo, at(c.jumpTo)), Take::fresh);

        const double right = t0 + 10;
        if (c.restartWhenRight) {
            used.reset();
            used = std::make_unique<UsedSignatures>(file, at(right));
        }
        for (const auto& signature : captured)
            EXPECT_EQ(used->take("a1", signature, t0, at(right)), Take::used) << signature;
        // What the sender signs now is taken.
        EXPECT_EQ(used->take("a1", "now", right, at(right)), Take::fresh);
    }
}

TEST(UsedSignaturesTests, WhatLeftTheWindowInOrderLeavesLaterRequestsWelcome) {
    TempDir dir;
    const fs::path file = dir / "used-signatures";
    UsedSignatures used(file, at(t0));
    ASSERT_EQ(used.take("a1", "old", t0, at(t0)), Take::fresh);
    // Past its window the signature is let go of; the sender's next requests, and another
    // sender's of any time in the window, are taken.
    const double later = t0 + clockSkew + 1;
    EXPECT_EQ(used.take("a1", "new", later, at(later)), Take::fresh);
    EXPECT_FALSE(used.contains("a1", "old"));
    EXPECT_EQ(used.take("b2", "early", t0 + 2, at(later)), Take::fresh);
    UsedSignatures restarted(file, at(later + 1));
    EXPECT_EQ(restarted.take("a1", "newer", later + 1, at(later + 1)), Take::fresh);
    EXPECT_EQ(restarted.take("a1", "new", later, at(later + 1)), Take::used);
}

TEST(UsedSignaturesTests, ARecordOnAFullDiskGoesOnOnceThereIsRoomAgain) {
    quillmere::testing::SmallFileSystem disk(256 * 1024);
    if (disk.skipReason())
        GTEST_SKIP() << *disk.skipReason();
    const fs::path file = disk.path() / "used-signatures";
    const LogLines log;
    UsedSignatures used(file, at(t0));
    ASSERT_EQ(used.take("a1", "before", t0, at(t0)), Take::fresh);

    // Something else fills the disk.
    const fs::path filler = disk.path() / "filler";
    {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    // The record's file still had room in its last block: the first refusal comes within a
    // block's worth of signatures.
    double clock = t0;
    Take taken = Take::fresh;
    for (int i = 0; i < 200 && taken == Take::fresh; ++i) {
        clock += 0.001;
        taken = used.take("a1", std::string(40, 'a') + std::to_string(i), t0, at(clock));
    }
    ASSERT_EQ(taken, Take::busy);
    ASSERT_EQ(log.holding("ディスクがいっぱいです").size(), 1u);

    fs::remove(filler);
    clock += UsedSignatures::retryPause;
    EXPECT_EQ(used.take("a1", "after", t0, at(clock)), Take::fresh);
    EXPECT_EQ(used.take("a1", "before", t0, at(clock)), Take::used);
}

}  // namespace
}  // namespace quillmere::BoxHTTP
