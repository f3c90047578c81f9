/*
 * Checks how DiskProblem::of sorts a caught exception into a full disk, an unwritable one or
 * neither, and how the result is worded. A table of ready-made exceptions covers the sorting by
 * itself. Two further tests provoke genuine failures by writing through Database to a
 * SmallFileSystem, first until it is full and then after it has been made read-only. Those two
 * skip themselves when the small file system reports a reason it cannot be used.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sqlite3.h>

#include "QuillmereCore/SQL/DBError.hpp"
#include "QuillmereCore/SQL/Database.hpp"
#include "QuillmereCore/SQL/DiskProblem.hpp"
#include "Support/SmallFileSystem.hpp"

using namespace quillmere;
using quillmere::testing::SmallFileSystem;
namespace fs = std::filesystem;

namespace {

using Kind = DiskProblem::Kind;

// The message and path stay the same for each errno value, so the filesystem_error rows of the
// table differ only in their code.
fs::filesystem_error fileSystemError(int value) {
    return fs::filesystem_error("cannot create directory", "/data/keys",
                                std::error_code(value, std::generic_category()));
}

}  // namespace

TEST(DiskProblemTests, ErrorsAreRecognisedByTheirCodesAndTheSystemsWords) {
    struct Case {
        std::string name;
        // An exception_ptr keeps the concrete type, so one table can hold filesystem_error,
        // system_error, DBError and runtime_error side by side.
        std::exception_ptr error;
        // Empty means that the error is no disk problem and DiskProblem::of must return nothing.
        std::optional<Kind> expected;
    };
    const Case cases[] = {
        {"ENOSPC", std::make_exception_ptr(fileSystemError(ENOSPC)), Kind::full},
        {"EDQUOT", std::make_exception_ptr(fileSystemError(EDQUOT)), Kind::full},
        {"EROFS", std::make_exception_ptr(fileSystemError(EROFS)), Kind::notWritable},
        {"EACCES", std::make_exception_ptr(fileSystemError(EACCES)), Kind::notWritable},
        {"ENOENT", std::make_exception_ptr(fileSystemError(ENOENT)), std::nullopt},
        {"system ENOSPC",
         std::make_exception_ptr(std::system_error(ENOSPC, std::system_category())), Kind::full},
        {"SQLITE_FULL",
         std::make_exception_ptr(DBError::step("database or disk is full", "X", SQLITE_FULL)),
         Kind::full},
        {"SQLITE_READONLY_DBMOVED",
         std::make_exception_ptr(
             DBError::step("attempt to write a readonly database", "X", SQLITE_READONLY_DBMOVED)),
         Kind::notWritable},
        {"SQLITE_CANTOPEN",
         std::make_exception_ptr(DBError::open("unable to open", SQLITE_CANTOPEN)),
         Kind::notWritable},
        {"SQLITE_CONSTRAINT",
         std::make_exception_ptr(
             DBError::step("UNIQUE constraint failed", "X", SQLITE_CONSTRAINT_UNIQUE)),
         std::nullopt},
        {"a DBError without a code", std::make_exception_ptr(DBError::step("disk", "X")),
         std::nullopt},
        // FFmpeg reports its write failures in the system's words.
        {"FFmpeg's words",
         std::make_exception_ptr(std::runtime_error("av_write_frame: No space left on device")),
         Kind::full},
        {"FFmpeg's words, read-only",
         std::make_exception_ptr(std::runtime_error("avio_open: Read-only file system")),
         Kind::notWritable},
        {"other words", std::make_exception_ptr(std::runtime_error("Invalid data found")),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Rethrowing gives DiskProblem::of a reference to the original object. The handler
            // names only std::exception, but the dynamic type, and with it the code, is still
            // there to be inspected.
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            const auto problem = DiskProblem::of(error, "/data");
            // Comparing presence first makes the dereference of c.expected below valid: inside the
            // if, both optionals hold a value.
            ASSERT_EQ(problem.has_value(), c.expected.has_value());
            if (problem) {
                EXPECT_EQ(problem->kind, *c.expected);
            }
        }
    }
}

// The parentheses around each DiskProblem keep the preprocessor from splitting the macro's
// arguments at the comma inside the braces. Only the notWritable text carries the path.
TEST(DiskProblemTests, TheTextsSayWhatIsWrongInJapanese) {
    EXPECT_EQ((DiskProblem{Kind::full, "/data"}).description(), "ディスクがいっぱいです");
    EXPECT_EQ((DiskProblem{Kind::notWritable, "/data/Quillmere"}).description(),
              "このフォルダには書き込めません: /data/Quillmere");
}

TEST(DiskProblemTests, AFullDiskFailsTheWriteAsFullAndLeavesTheLibraryWhole) {
    SmallFileSystem disk(256 * 1024);
    if (disk.skipReason())
        GTEST_SKIP() << *disk.skipReason();
    Database db(disk.path() / "full.sqlite");
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, payload BLOB);");
    // Sixteen payloads of 16 KiB already equal the 256 KiB asked for, before any page overhead, so
    // the limit of 100 inserts is far more than should be needed.
    const Blob payload(16 * 1024, 0x5A);
    std::optional<DiskProblem> problem;
    std::int64_t stored = 0;
    for (int i = 0; i < 100 && !problem; ++i) {
        try {
            db.execute("INSERT INTO t (payload) VALUES (?)", payload);
            // Reached only when the insert returned, so stored counts the rows that SQLite
            // accepted.
            ++stored;
        } catch (const DBError& error) {
            // An error that is not recognised leaves problem empty and the loop goes on, so the
            // assertion after it also fails when the disk filled but the error was sorted wrongly.
            problem = DiskProblem::of(error, disk.path());
        }
    }
    ASSERT_TRUE(problem) << "the disk never filled";
    EXPECT_EQ(problem->kind, Kind::full);
    EXPECT_EQ(db.query("PRAGMA integrity_check").at(0).string("integrity_check"), "ok");
    // Equality works both ways: the failed insert left no row behind, and no accepted row was
    // lost.
    EXPECT_EQ(db.query("SELECT COUNT(*) AS n FROM t").at(0).int_("n"), stored);
}

TEST(DiskProblemTests, ALibraryOnAReadOnlyDiskOpensReadOnlyAndRefusesWritesAsNotWritable) {
    SmallFileSystem disk(1024 * 1024);
    if (disk.skipReason())
        GTEST_SKIP() << *disk.skipReason();
    // A folder name that a URI would misread unless escaped.
    const auto folder = disk.path() / "a?b#c%20 d";
    fs::create_directories(folder);
    {
        // The inner block ends this connection's lifetime before the file system is switched to
        // read-only.
        Database db(folder / "library.sqlite");
        db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                "INSERT INTO t (name) VALUES ('会議');");
    }
    if (!disk.makeReadOnly())
        GTEST_SKIP() << *disk.skipReason();

    Database db(folder / "library.sqlite", true);
    EXPECT_EQ(db.query("SELECT name FROM t").at(0).string("name"), "会議");
    try {
        db.execute("INSERT INTO t (name) VALUES ('x')");
        // FAIL records the failure and returns from the test; it throws nothing, so the handler
        // below does not see it.
        FAIL() << "a write went through";
    } catch (const DBError& error) {
        const auto problem = DiskProblem::of(error, folder);
        ASSERT_TRUE(problem) << error.what();
        EXPECT_EQ(problem->kind, Kind::notWritable);
    }
    try {
        // The refusal may come from SQLite or from std::filesystem, and either exception has to be
        // sorted as notWritable.
        Database writable(folder / "library.sqlite");
        FAIL() << "a read-write open went through";
    } catch (const DBError& error) {
        const auto problem = DiskProblem::of(error, folder);
        ASSERT_TRUE(problem) << error.what();
        EXPECT_EQ(problem->kind, Kind::notWritable);
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(DiskProblem::of(error, folder)->kind, Kind::notWritable);
    }
}
