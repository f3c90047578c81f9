/*
 * Runs real imports into a temporary library and checks both sides of the result: the row in the
 * database and the copy in the audio folder. Most tests write a tone file, call importFile() and
 * read the recording back through the fixture, or expect an error and then count rows and copies
 * to show that nothing was left behind. Content is compared by hash, so files meant to be separate
 * recordings need different frequencies. Two tests replace the importer's copyFile hook to make
 * something happen in the middle of an import.
 */
#include "QuillmerePipeline/Import/Importer.hpp"

#include <cctype>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCore/SQL/DBError.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Import/ImportError.hpp"
#include "QuillmerePipelineTests/Import/ImportTestFiles.hpp"
#include "Support/Checked.hpp"
#include "Support/LocalTime.hpp"
#include "Support/LogLines.hpp"
#include "Support/PipeFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TestLibrary;

// A new library and source folder for each test that makes one. The importer is declared after the
// library because members are initialized in that order and it needs the library's shared handle.
struct ImporterFixture {
    TestLibrary library;
    testing::TempDir sources;
    Importer importer{library.shared()};
    AppSettings settings;

    // Counts regular files at any depth, so a half-written copy counts as well. A folder that does
    // not exist counts as 0.
    int copies() const { return testing::filesBelow(library.paths().audio()); }
    std::int64_t rows() {
        return *library.db().query("SELECT COUNT(*) AS n FROM recordings").at(0).int_("n");
    }
    Recording recording(const Importer::Result& result) {
        return *library.store().recording(result.recordingID);
    }
};

// Goes through unsigned char because std::toupper is undefined for negative values, which a plain
// char may hold.
std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(ImporterTests, AcceptsEveryAudioExtensionInAnyCase) {
    const std::vector<std::string> extensions = {"wav", "m4a", "mp3",  "flac", "ogg", "opus",
                                                 "oga", "aif", "aiff", "caf",  "aac"};
    // The whole set is compared, so a format added to or dropped from the importer must be changed
    // here too.
    EXPECT_EQ(Importer::audioExtensions(),
              std::set<std::string>(extensions.begin(), extensions.end()));
    ImporterFixture f;
    double frequency = 200;
    for (const std::string& ext : extensions) {
        // Two spellings of 11 extensions make 22 imports. Raising the frequency by 10 each time
        // (210 for MEETING.wav, 220 for MEETING.WAV) gives each file its own content, so none is
        // refused as a duplicate.
        for (const std::string& shown : {ext, upper(ext)}) {
            SCOPED_TRACE(shown);
            const fs::path file = f.sources / ("MEETING." + shown);
            // The content is WAV whatever the name says: the reader goes by the content.
            testing::writeToneFile(file, frequency += 10);
            EXPECT_TRUE(Importer::isAudio(file));
            // Files made within one second share their creation time: a start of their own
            // keeps the recordings apart.
            const auto result = f.importer.importFile(file, "テスト", SourceKind::file, f.settings,
                                                      Date(1'800'000'000 + frequency));
            const Recording r = f.recording(result);
            // Format and stored extension are lower case even for MEETING.WAV, while the original
            // name keeps its capitals.
            EXPECT_EQ(r.audioFormat, ext);
            ASSERT_TRUE(r.audioPath);
            EXPECT_EQ(fs::path(*r.audioPath).extension().string(), "." + ext);
            EXPECT_EQ(r.originalName, "MEETING." + shown);
            EXPECT_TRUE(fs::exists(f.library.paths().audio() / *r.audioPath));
        }
    }
}

TEST(ImporterTests, NamesThatAreNotAudioAreRefusedBeforeAnythingIsRead) {
    ImporterFixture f;
    // None of these files exists: reading one would fail with a file-system error instead.
    for (const std::string name : {"notes.txt", "README", "archive.wav.zip", ".wav", "a."}) {
        // The last extension decides, so archive.wav.zip counts as zip. std::filesystem sees no
        // extension in .wav, whose leading dot makes it a plain name, and only a dot in "a.".
        SCOPED_TRACE(name);
        EXPECT_FALSE(Importer::isAudio(f.sources / name));
        try {
            f.importer.importFile(f.sources / name, "テスト", SourceKind::file, f.settings);
            ADD_FAILURE() << "imported";
        } catch (const ImportError& error) {
            EXPECT_EQ(error.kind(), ImportError::Kind::unsupported);
            EXPECT_EQ(error.description(), "対応していない形式です: " + name);
        }
    }
    EXPECT_EQ(f.rows(), 0);
}

// The second file has the same bytes but another folder, name and extension, so only a comparison
// by content can find it.
TEST(ImporterTests, TheSameContentUnderAnotherNameIsADuplicateAndCopiesNothing) {
    ImporterFixture f;
    testing::writeToneFile(f.sources / "first.wav", 440);
    f.importer.importFile(f.sources / "first.wav", "テスト", SourceKind::file, f.settings);
    fs::create_directories(f.sources / "elsewhere");
    fs::copy_file(f.sources / "first.wav", f.sources / "elsewhere" / "second.flac");
    try {
        f.importer.importFile(f.sources / "elsewhere" / "second.flac", "テスト", SourceKind::watch,
                              f.settings, std::nullopt, 0, std::string("呼び名.flac"));
        ADD_FAILURE() << "imported twice";
    } catch (const ImportError& error) {
        EXPECT_EQ(error.kind(), ImportError::Kind::duplicate);
        // The message uses the name passed by the caller, not second.flac, the name on disk.
        EXPECT_EQ(error.description(), "取り込み済みです: 呼び名.flac");
    }
    // The one copy and the one row are those of the first import.
    EXPECT_EQ(f.copies(), 1);
    EXPECT_EQ(f.rows(), 1);
}

TEST(ImporterTests, AFileThatIsNotAudioFailsWithTheReadersReason) {
    ImporterFixture f;
    testing::writeText(f.sources / "voice.m4a", "these are words, not sound");
    const testing::LogLines log;
    try {
        f.importer.importFile(f.sources / "voice.m4a", "テスト", SourceKind::file, f.settings);
        ADD_FAILURE() << "imported";
    } catch (const ImportError& error) {
        EXPECT_EQ(error.kind(), ImportError::Kind::unreadable);
        // The wording of the reason comes from the reader, so the test asks only that there is one
        // and that the message carries it in brackets.
        EXPECT_FALSE(error.reason().empty());
        EXPECT_EQ(error.description(), "音声として読めません: voice.m4a（" + error.reason() + "）");
        // The reader's own line is kept in the log for a problem report, never shown.
        EXPECT_EQ(error.description().find("avformat"), std::string::npos);
        const auto kept = log.holding("avformat_open_input");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_NE(testing::item(kept, 0).find("voice.m4a"), std::string::npos);
    }
    EXPECT_EQ(f.copies(), 0);
    EXPECT_EQ(f.rows(), 0);
    // A file that is missing altogether is the file system's error.
    EXPECT_THROW(
        f.importer.importFile(f.sources / "gone.wav", "テスト", SourceKind::file, f.settings),
        fs::filesystem_error);
}

// Opening a pipe for reading normally blocks until something opens it for writing, and nothing
// here does. The importer therefore has to look at the type of file before it opens it, and the
// call runs under a time limit so that a mistake fails the test instead of hanging it.
TEST(ImporterTests, AFolderOrAPipeNamedLikeAudioIsUnreadableWithoutWaitingOnIt) {
    ImporterFixture f;
    fs::create_directory(f.sources / "x.wav");
    testing::makeFifo(f.sources / "x.m4a");
    testing::makeFifo(f.sources / "y.wav");
    for (const char* name : {"x.wav", "x.m4a", "y.wav"}) {
        SCOPED_TRACE(name);
        const fs::path file = f.sources / name;
        const auto thrown = testing::callWithin(std::chrono::seconds(1), file, [&] {
            f.importer.importFile(file, "テスト", SourceKind::file, f.settings);
        });
        // There are two levels to the result: no value means the call did not come back within the
        // second, and an empty exception pointer means it came back without throwing. Both checks
        // must end the test here, since rethrowing an empty pointer is undefined.
        ASSERT_TRUE(thrown.has_value()) << "the import waited on the pipe";
        ASSERT_TRUE(*thrown) << "imported";
        try {
            std::rethrow_exception(*thrown);
        } catch (const ImportError& error) {
            EXPECT_EQ(error.kind(), ImportError::Kind::unreadable);
            EXPECT_EQ(error.description(), std::string("音声として読めません: ") + name +
                                               "（ふつうのファイルではありません）");
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed otherwise: " << error.what();
        }
    }
    EXPECT_EQ(f.copies(), 0);
    EXPECT_EQ(f.rows(), 0);
}

// Passes a start, a sequence number and a name of its own, and expects these in the row in place
// of anything taken from the file.
TEST(ImporterTests, StoresTheRecordingTheCallerDescribes) {
    ImporterFixture f;
    testing::writeToneFile(f.sources / "talk.wav", 500, 2.5);
    const Date start(1'800'000'000);
    const auto result =
        f.importer.importFile(f.sources / "talk.wav", "書斎のMac", SourceKind::device, f.settings,
                              start, 7, std::string("常時録音_x.m4a"));
    const Recording r = f.recording(result);
    EXPECT_EQ(r.source, "書斎のMac");
    EXPECT_EQ(r.sourceKind, SourceKind::device);
    EXPECT_EQ(r.originalName, "常時録音_x.m4a");
    // A recording from a device keeps no path, although the file was read from one.
    EXPECT_EQ(r.originalPath, std::nullopt);
    EXPECT_EQ(r.startedAt, start);
    EXPECT_EQ(r.seq, 7);
    EXPECT_DOUBLE_EQ(r.duration, 2.5);
    EXPECT_EQ(r.sha256, Importer::sha256(f.sources / "talk.wav"));
    // SHA-256 gives 32 bytes, written as 64 hex digits.
    EXPECT_EQ(r.sha256.size(), 64u);
    EXPECT_EQ(r.stage, Stage::transcribe);
    EXPECT_EQ(f.library.store().conversationID(result.recordingID), result.conversationID);
    // The copy holds the same bytes under a fresh lower-case UUID in the day folder of the start.
    const std::string prefix = AppPaths::dayDirectory(start) + "/";
    ASSERT_TRUE(r.audioPath);
    EXPECT_EQ(r.audioPath->substr(0, prefix.size()), prefix);
    // The text form of a UUID has 36 characters: 32 hex digits and 4 hyphens. The prefix already
    // ends in a slash, so the UUID starts right after it.
    const std::string uuid = r.audioPath->substr(prefix.size(), 36);
    EXPECT_EQ(text::lowercased(uuid), uuid);
    EXPECT_TRUE(UUID::parse(uuid));
    // Hashes the stored copy itself, so the row's hash is shown to match the bytes in the library
    // and not just those of the source.
    EXPECT_EQ(Importer::sha256(f.library.paths().audio() / *r.audioPath), r.sha256);
    EXPECT_TRUE(fs::exists(f.sources / "talk.wav"));
}

// Each of the two effects has one exception in the table: only a device recording drops its path,
// and only a voice memo gets a conversation kind of its own.
TEST(ImporterTests, TheSourceKindSetsTheOriginalPathAndTheConversationKind) {
    struct Case {
        SourceKind kind;
        bool keepsPath;
        ConversationKind conversation;
    };
    const Case cases[] = {
        {SourceKind::file, true, ConversationKind::conversation},
        {SourceKind::voicememo, true, ConversationKind::voicememo},
        {SourceKind::watch, true, ConversationKind::conversation},
        {SourceKind::device, false, ConversationKind::conversation},
    };
    ImporterFixture f;
    double frequency = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(toRaw(c.kind)));
        const fs::path file = f.sources / (std::string(toRaw(c.kind)) + ".wav");
        // The frequency also shifts the start time, so the four imports (325, 350, 375 and 400)
        // differ in content and in start.
        testing::writeToneFile(file, frequency += 25);
        const auto result = f.importer.importFile(file, "テスト", c.kind, f.settings,
                                                  Date(1'800'000'000 + frequency));
        EXPECT_EQ(f.recording(result).originalPath,
                  c.keepsPath ? std::optional<std::string>(fs::absolute(file).string())
                              : std::nullopt);
        EXPECT_EQ(f.library.store().conversation(result.conversationID)->kind, c.conversation);
    }
}

// Expiry counts from the library's fixed present and not from the start of the recording: 90 days
// are 90 × 86,400 = 7,776,000 seconds after fixedNow, though the starts differ from row to row.
// The other two retentions get no expiry date, even with a number of days set.
TEST(ImporterTests, RetentionAndExpiryFollowTheSettings) {
    struct Case {
        Retention retention;
        std::int64_t days;
        std::optional<Date> expires;
    };
    const Case cases[] = {
        {Retention::expire, 90, TestLibrary::fixedNow.adding(7'776'000)},
        {Retention::expire, 1, TestLibrary::fixedNow.adding(86'400)},
        {Retention::keep, 90, std::nullopt},
        {Retention::discard, 90, std::nullopt},
    };
    ImporterFixture f;
    double frequency = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(toRaw(c.retention)) + " " + std::to_string(c.days));
        const fs::path file = f.sources / ("r" + std::to_string(frequency) + ".wav");
        // Raised after the name is built, so r600.000000.wav holds a tone of 630 Hz. Name, content
        // and start still differ for each case.
        testing::writeToneFile(file, frequency += 30);
        AppSettings settings;
        settings.retention = c.retention;
        settings.expireDays = c.days;
        const Recording r = f.recording(f.importer.importFile(
            file, "テスト", SourceKind::file, settings, Date(1'800'000'000 + frequency)));
        EXPECT_EQ(r.retention, c.retention);
        EXPECT_EQ(r.expiresAt, c.expires);
    }
}

TEST(ImporterTests, WithoutAStartTimeTheDateInTheNameSetsTheDayFolder) {
    ImporterFixture f;
    testing::writeToneFile(f.sources / "Recording 20240315 233012.wav", 700);
    const auto r = f.recording(f.importer.importFile(f.sources / "Recording 20240315 233012.wav",
                                                     "テスト", SourceKind::file, f.settings));
    // The digits in the name are read as local time: 20240315 233012 is 23:30:12 on 15 March.
    EXPECT_EQ(r.startedAt, testing::localTime(2024, 3, 15, 23, 30, 12));
    // The day folder with its slash, as in 2024/03/15/, is 11 characters long.
    EXPECT_EQ(r.audioPath->substr(0, 11), "2024/03/15/");

    // A start time from the caller wins over the name.
    testing::writeToneFile(f.sources / "20240101_000000.wav", 710);
    const Date start = testing::localTime(2025, 6, 1, 12, 0, 0);
    const auto given = f.recording(f.importer.importFile(
        f.sources / "20240101_000000.wav", "テスト", SourceKind::file, f.settings, start));
    EXPECT_EQ(given.startedAt, start);
    EXPECT_EQ(given.audioPath->substr(0, 11), "2025/06/01/");
}

// Without this check the row could hold the hash of the old content beside a copy of the new. The
// copyFile hook makes the moment certain: the source grows from 1 second to 2 between hashing and
// copying.
TEST(ImporterTests, ASourceThatChangesDuringTheCopyIsRefusedAndLeavesNothing) {
    ImporterFixture f;
    const fs::path file = f.sources / "growing.wav";
    testing::writeToneFile(file, 800);
    // A second importer on the same library carries the hook, so copies() and rows() of the
    // fixture still show what it did.
    Importer importer(f.library.shared());
    importer.copyFile = [&](const fs::path& from, const fs::path& to) {
        // The recorder writing the file appends more sound after the hash was taken.
        testing::writeToneFile(from, 800, 2.0);
        fs::copy_file(from, to);
    };
    try {
        importer.importFile(file, "テスト", SourceKind::file, f.settings);
        ADD_FAILURE() << "imported";
    } catch (const ImportError& error) {
        EXPECT_EQ(error.kind(), ImportError::Kind::changed);
        EXPECT_EQ(error.description(), "取り込み中にファイルが変わりました: growing.wav");
    }
    EXPECT_EQ(f.copies(), 0);
    EXPECT_EQ(f.rows(), 0);
}

// All three imports ask for the same start and for sequence number 0. A number already taken moves
// on to the next free one, which gives 0, 1 and 2; the contents differ, so none is a duplicate.
TEST(ImporterTests, TwoFilesWithOneOriginBothBecomeRecordings) {
    // Files copied within one second get the same start: the second must not be refused.
    ImporterFixture f;
    const Date start(1'800'000'000);
    std::vector<std::int64_t> seqs;
    for (double frequency : {300.0, 400.0, 500.0}) {
        const fs::path file = f.sources / ("take-" + std::to_string(int(frequency)) + ".wav");
        testing::writeToneFile(file, frequency);
        const auto result =
            f.importer.importFile(file, "テスト", SourceKind::file, f.settings, start, 0);
        seqs.push_back(f.recording(result).seq);
    }
    EXPECT_EQ(seqs, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(f.rows(), 3);
    EXPECT_EQ(f.copies(), 3);
}

// The trigger makes SQLite abort the insert into recordings, so the import fails in the database
// and not on the file. The caller must get the DBError, and the audio folder must end up empty.
TEST(ImporterTests, AStoreThatRefusesTheRowLeavesNoCopyBehind) {
    ImporterFixture f;
    f.library.db().execute("CREATE TRIGGER refuse BEFORE INSERT ON recordings "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    testing::writeToneFile(f.sources / "talk.wav", 900);
    EXPECT_THROW(
        f.importer.importFile(f.sources / "talk.wav", "テスト", SourceKind::file, f.settings),
        DBError);
    EXPECT_EQ(f.copies(), 0);
    EXPECT_EQ(f.rows(), 0);
    // No conversation may stay behind without its recording, so the two rows have to be stored
    // together or not at all.
    EXPECT_EQ(*f.library.db().query("SELECT COUNT(*) AS n FROM conversations").at(0).int_("n"), 0);
}

// Plays a disk that fills up during the copy: nine bytes reach the target, then the hook throws.
// The importer has to remove the partial file and let the same kind of error through to the
// caller.
TEST(ImporterTests, ACopyThatFailsLeavesNoPartOfItBehind) {
    ImporterFixture f;
    testing::writeToneFile(f.sources / "talk.wav", 950);
    Importer importer(f.library.shared());
    importer.copyFile = [](const fs::path&, const fs::path& to) {
        testing::writeText(to, "half a co");
        throw fs::filesystem_error("copy", to, std::make_error_code(std::errc::no_space_on_device));
    };
    EXPECT_THROW(
        importer.importFile(f.sources / "talk.wav", "テスト", SourceKind::file, f.settings),
        fs::filesystem_error);
    EXPECT_EQ(f.copies(), 0);
    EXPECT_EQ(f.rows(), 0);
}

// Compares with fixed digests, so a change in the algorithm, the letter case or the reading of the
// file shows up here.
TEST(ImporterTests, HashesTheWholeContentInLowerCaseHex) {
    testing::TempDir dir;
    testing::writeText(dir / "abc", "abc");
    EXPECT_EQ(Importer::sha256(dir / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    testing::writeText(dir / "empty", "");
    EXPECT_EQ(Importer::sha256(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Larger than one 4 MiB piece.
    testing::writeText(dir / "big", std::string(5 * 1024 * 1024, 'a'));
    // 5 MiB is read as one full piece of 4 MiB and a rest of 1 MiB. The digest is right only if
    // the pieces are joined in order and the short last one adds no more than the bytes it read.
    EXPECT_EQ(Importer::sha256(dir / "big"),
              "a29968fad2e782aa9f2040a35f05adb97ed8979eb1f572c8c8ea78637e275f3c");
    // A missing file must throw; a digest returned for it could be taken for that of real content.
    EXPECT_THROW(Importer::sha256(dir / "missing"), fs::filesystem_error);
}

}  // namespace
}  // namespace quillmere
