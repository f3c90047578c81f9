/*
 * Pins down the text side of the recorder's command-line mode: how a typed check code is
 * normalised, which arguments are refused, and the wording of the screen and status reports. The
 * reports are written to a string stream and compared as text, so a change of punctuation or line
 * order fails here too. The status test changes one Sender::Status step by step, so its later
 * checks also depend on fields left over from the earlier ones.
 */
#include "QuillmereRecorder/Headless.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "Support/LocalTime.hpp"

namespace quillmere {
namespace {

// Six digits pass with a hyphen, a space or nothing after the third, and come out as two groups:
// "012345" gives "012 345", leading zero kept. "-23-456" has the right length and a hyphen in the
// right place, so it shows that the first group must be digits as well.
TEST(HeadlessCheckCode, TypedCodesTakeTheShownForm) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"123-456", "123 456"},     {"123 456", "123 456"},    {"012345", "012 345"},
        {"12-3456", std::nullopt},  {"123-45", std::nullopt},  {"123_456", std::nullopt},
        {"abc-def", std::nullopt},  {"", std::nullopt},        {"1234567", std::nullopt},
        {"123-4567", std::nullopt}, {"-23-456", std::nullopt},
    };
    for (const auto& [typed, shown] : cases)
        EXPECT_EQ(Headless::parseCheckCode(typed), shown) << typed;
}

TEST(HeadlessCommands, EightCommandsAndNothingElse) {
    // Comparing the whole set makes an added command fail as well as a removed one.
    EXPECT_EQ(Headless::commands(),
              (std::set<std::string>{"--feed", "--send-file", "--tick", "--pair", "--status",
                                     "--watch", "--help", "--version"}));
}

TEST(HeadlessCommands, OptionsACommandDoesNotKnowAreNamed) {
    using Arguments = std::vector<std::string>;
    // Known options depend on the command: "--pair" takes "--code" but not "--cod". An unknown
    // first word is itself the answer ("--status2"), an empty list names nothing, and a lone "-"
    // passes as the file of "--send-file" although "-v" counts as an option.
    const std::vector<std::pair<Arguments, std::optional<std::string>>> cases{
        {{"--status"}, std::nullopt},
        {{"--status", "--verbose"}, "--verbose"},
        {{"--tick", "-v"}, "-v"},
        {{"--help", "--all"}, "--all"},
        {{"--feed", "talk.wav", "--send", "--system", "other.wav"}, std::nullopt},
        // The file of "--feed" and the value of an option are never options.
        {{"--feed", "--odd-name.wav"}, std::nullopt},
        {{"--feed", "talk.wav", "--sned"}, "--sned"},
        {{"--send-file", "a.m4a", "--device", "--ic-recorder", "b.m4a"}, std::nullopt},
        {{"--send-file", "a.m4a", "--devices", "x"}, "--devices"},
        {{"--send-file", "-"}, std::nullopt},
        {{"--pair", "quillmere.local", "--code", "123-456"}, std::nullopt},
        {{"--pair", "quillmere.local", "--cod", "123-456"}, "--cod"},
        {{"--status2"}, "--status2"},
        {{}, std::nullopt},
    };
    for (const auto& [arguments, unknown] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(Headless::unknownOption(arguments), unknown);
    }
    EXPECT_EQ(Headless::refusal("--sned"),
              "「--sned」という指定はありません。使い方は quillmere-recorder --help で出ます\n");
}

TEST(HeadlessScreenReport, ListsTruncateNumbersAndNameTheReason) {
    PresentationCheck::Snapshot snapshot;
    // The fractions show that numbers are cut toward zero: 1920.7 prints as 1920 and -1280.5 as
    // -1280, where rounding down would give -1281.
    snapshot.displays = {{0, 0, 1920.7, 1080.2}, {-1280.5, 10.9, 1280, 1024}};
    snapshot.windows = {{"libreoffice-impress", {0, 0, 1920.9, 1080}}};
    snapshot.frontmostApp = "libreoffice-impress";
    snapshot.frontmostHidesMenuBar = true;
    std::ostringstream out;
    Headless::screenReport(snapshot, true, out);
    // The label comes from PresentationCheck itself, so only the line around it is fixed here.
    const auto reason = PresentationCheck::reason(snapshot);
    ASSERT_TRUE(reason);
    EXPECT_EQ(out.str(),
              "ディスプレイ: [\"0,0 1920x1080\", \"-1280,10 1280x1024\"]・ミラーリング false\n"
              "手前のアプリ: libreoffice-impress・画面全体に広げている true\n"
              "発表のアプリの窓: [\"libreoffice-impress 1920x1080\"]\n"
              "発表中: " +
                  reason->label() +
                  "\n"
                  "ほかのアプリが音を出している: true\n");

    // Clears the displays, windows and front app from above, so mirroring alone has to give the
    // reason.
    snapshot = {};
    snapshot.mirroring = true;
    out.str("");
    Headless::screenReport(snapshot, false, out);
    EXPECT_NE(out.str().find("発表中: 画面をミラーリングしています\n"), std::string::npos);
}

class HeadlessReport : public ::testing::Test {
protected:
    // Keeps printed times independent of the machine's zone. As the first member it is set up
    // before the identities and torn down after them.
    testing::ScopedTimeZone zone{"UTC"};
    Identity me = Identity::make("録音機", Date{1.7e9});
    Identity library = Identity::make("居間の Mac", Date{1.7e9});

    std::string report(const Sender::Status& status, bool contacted = true) {
        std::ostringstream out;
        Headless::report(status, out, contacted);
        return out.str();
    }
};

TEST_F(HeadlessReport, PairedLinkWithMirrorAndProblems) {
    Sender::Status status;
    status.me = me.card();
    status.library = library.card();
    status.url = "http://192.168.1.5:8124";
    status.reachable = true;
    status.libraryStatus = Box::PairingStatus::approved;
    // Differs from pending, so a mix-up would show: 4 belongs to the library line, 5 to the queue
    // line.
    status.outgoing.waiting = 4;
    status.pending = 5;
    status.pendingFiles = 2;
    // Expected as 123KB: units of 1000 with the rest cut off. Rounding would print 124, and
    // dividing by 1024 would give 121.
    status.pendingBytes = 123'999;
    // 1.8e9 seconds after 1970 is 2027-01-15T08:00:00Z.
    status.lastSentAt = Date{1.8e9};
    status.sendError = "Quillmere の受け口につながりません（x）。つながったら送ります";
    // Having a mirror brings in the line on arrived conversations. Its time of last receipt stays
    // unset and prints as まだ.
    status.mirror = Store::MirrorState{};
    status.mirror->conversations = 12;
    status.mirror->generation = 3;
    status.mirror->scopeDays = 30;
    status.mirrorReport.applied = 2;
    status.mirrorReport.upserted = 1;
    status.mirrorReport.deleted = 1;
    status.mirrorReport.failed = {"m-1: 壊れています"};
    const std::string code = Card::checkCode(library.card(), me.card());
    EXPECT_EQ(
        report(status),
        "この機器: 録音機（" + me.id + "）\n" + "送り先: 居間の Mac（" + library.id +
            "） http://192.168.1.5:8124・登録済み・確認コード " + code +
            "・Quillmere がまだ取り込んでいない 4件\n"
            "送り待ち 5件（うちファイル 2件・123KB）・Quillmere がまだ取り込んでいない一番古いもの "
            "なし・最後に送った 2027-01-15T08:00:00Z\n"
            "⚠︎ Quillmere "
            "の受け口につながりません（x）。つながったら送ります\n"
            "届いた会話: 12件・世代 3・期間 直近30日・最後に受け取った まだ\n"
            "今回届いた会話: 当てた 2（会話 1・消した 1）・古い 0・待ち 0・落としている途中 0\n"
            "⚠︎ 届いた会話を開けません: m-1: 壊れています\n");

    status.reachable = false;
    status.mirror.reset();
    status.mirrorReport = {};
    const std::string unreachable = report(status);
    EXPECT_NE(unreachable.find("・つながりません・確認コード "), std::string::npos);
    EXPECT_EQ(unreachable.find("届いた会話"), std::string::npos);

    // A run that never tried the library (--status, --send-file) does not claim it is out of
    // reach.
    const std::string unchecked = report(status, false);
    EXPECT_NE(unchecked.find("・確かめていません（--tick で確かめます）・確認コード "),
              std::string::npos);
    // The trailing ・ matters: sendError is still set and contains つながりません too, so a search for the
    // bare word would match the warning line.
    EXPECT_EQ(unchecked.find("つながりません・"), std::string::npos);
}

}  // namespace
}  // namespace quillmere
