/*
 * Exercises the SQLite wrapper from stored values up to whole connections. The row and value tests
 * build their data in memory, while the fixture tests share a table t in a new database file for
 * each test. They cover how arguments bind and columns read back, what errors report, how nested
 * transactions undo their work, and when compiled statements are reused. Tests of opening and
 * closing manage their own connections, since they depend on when one begins and ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "QuillmereCore/SQL/Database.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestThreads.hpp"

using namespace quillmere;
using quillmere::testing::TempDir;

namespace {

// Builds a one-column row without a database, so the conversions can be tested on values alone.
Row rowWith(SQLValue value) { return Row({{"v", std::move(value)}}); }

// The folder is declared before the connection, so it is created first and destroyed last: the
// database is closed before its folder goes.
class DatabaseTests : public ::testing::Test {
protected:
    TempDir dir;
    Database db{dir / "test.sqlite"};

    // Columns a and b have no declared type, so SQLite stores what is bound without converting it;
    // the tests on kinds rely on that. The id is an alias of the row id, which is why
    // lastInsertRowID can be compared with it.
    void SetUp() override { db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b);"); }

    std::int64_t count() { return *db.query("SELECT COUNT(*) AS n FROM t").at(0).int_("n"); }
};

}  // namespace

TEST(RowTests, IntReadsEachStoredKind) {
    struct Case {
        SQLValue stored;
        std::optional<std::int64_t> expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Doubles are cut toward zero and must then fit: 2 to the power 63 is one too large, while its
    // negative is exactly the minimum. Text must be an optional sign and digits from end to end,
    // so "15 " and "1.5" give nothing.
    const Case cases[] = {
        {SQLValue::int_(7), 7},
        {SQLValue::double_(2.9), 2},
        {SQLValue::double_(-2.9), -2},
        {SQLValue::double_(1e300), std::nullopt},
        {SQLValue::double_(inf), std::nullopt},
        {SQLValue::double_(std::nan("")), std::nullopt},
        {SQLValue::double_(9223372036854775808.0), std::nullopt},
        {SQLValue::double_(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
        {SQLValue::text("+15"), 15},
        {SQLValue::text("-15"), -15},
        {SQLValue::text("15 "), std::nullopt},
        {SQLValue::text(""), std::nullopt},
        {SQLValue::text("+"), std::nullopt},
        {SQLValue::text("9223372036854775808"), std::nullopt},
        {SQLValue::text("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
        {SQLValue::text("1.5"), std::nullopt},
        {SQLValue::blob({1}), std::nullopt},
        {SQLValue::null(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.debugText());
        EXPECT_EQ(rowWith(c.stored).int_("v"), c.expected);
    }
    // A column that does not exist reads like NULL.
    EXPECT_EQ(Row().int_("v"), std::nullopt);
}

TEST(RowTests, DoubleStringAndBoolReadEachStoredKind) {
    struct Case {
        SQLValue stored;
        std::optional<double> asDouble;
        std::optional<std::string> asString;
        bool asBool;
    };
    // The bool column follows the integer reading and is true when that is not zero: 0.1 is cut to
    // 0 and gives false, text "2" gives true, and text "1.5" has no integer reading and gives
    // false. A whole double keeps its decimal point as a string, so 2 reads as "2.0".
    const Case cases[] = {
        {SQLValue::int_(3), 3.0, "3", true},
        {SQLValue::int_(0), 0.0, "0", false},
        {SQLValue::int_(5), 5.0, "5", true},
        {SQLValue::double_(2), 2.0, "2.0", true},
        {SQLValue::double_(0.1), 0.1, "0.1", false},
        {SQLValue::text("1.5"), 1.5, "1.5", false},
        {SQLValue::text(" 1.5"), std::nullopt, " 1.5", false},
        {SQLValue::text("1.5x"), std::nullopt, "1.5x", false},
        {SQLValue::text(""), std::nullopt, "", false},
        {SQLValue::text("word"), std::nullopt, "word", false},
        {SQLValue::text("2"), 2.0, "2", true},
        {SQLValue::blob({0x31}), std::nullopt, std::nullopt, false},
        {SQLValue::null(), std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.debugText());
        Row row = rowWith(c.stored);
        EXPECT_EQ(row.double_("v"), c.asDouble);
        EXPECT_EQ(row.string("v"), c.asString);
        EXPECT_EQ(row.bool_("v"), c.asBool);
        // A date is read through the double, so the two exist for the same values.
        EXPECT_EQ(row.date("v").has_value(), c.asDouble.has_value());
    }
    EXPECT_FALSE(Row().bool_("missing"));
    EXPECT_EQ(Row().string("missing"), std::nullopt);
    EXPECT_TRUE(Row()["missing"].isNull());
}

TEST(RowTests, BlobGivesOnlyStoredBytes) {
    EXPECT_EQ(rowWith(SQLValue::blob({0, 1, 2})).blob("v"), (Blob{0, 1, 2}));
    // An empty blob is a value of its own and must not be confused with no blob at all.
    EXPECT_EQ(rowWith(SQLValue::blob({})).blob("v"), Blob{});
    EXPECT_EQ(rowWith(SQLValue::text("abc")).blob("v"), std::nullopt);
    EXPECT_EQ(rowWith(SQLValue::null()).blob("v"), std::nullopt);
    EXPECT_EQ(Row().blob("v"), std::nullopt);
}

// Kinds are compared before contents, so integer 1 differs from double 1.0. Doubles keep the
// floating-point rule that NaN differs from itself, and text compares by characters rather than
// bytes.
TEST(SQLValueTests, EqualityIsByKindAndPayload) {
    EXPECT_EQ(SQLValue::int_(1), SQLValue::int_(1));
    EXPECT_NE(SQLValue::int_(1), SQLValue::double_(1.0));
    EXPECT_NE(SQLValue::double_(std::nan("")), SQLValue::double_(std::nan("")));
    EXPECT_EQ(SQLValue::text("\xC3\xA9"), SQLValue::text("e\xCC\x81"));  // é composed / not
    EXPECT_NE(SQLValue::text("a"), SQLValue::blob({'a'}));
    EXPECT_EQ(SQLValue::blob({1, 2}), SQLValue::blob({1, 2}));
    EXPECT_NE(SQLValue::blob({1, 2}), SQLValue::blob({1}));
    EXPECT_EQ(SQLValue::null(), SQLValue());
}

TEST_F(DatabaseTests, EmptyResultsAndChangeCounts) {
    EXPECT_TRUE(db.query("SELECT * FROM t").empty());
    EXPECT_EQ(db.execute("UPDATE t SET a = 1 WHERE id = 99"), 0);
    db.execute("INSERT INTO t (a) VALUES (?)", 1);
    db.execute("INSERT INTO t (a) VALUES (?)", 2);
    // The result counts the rows of this statement alone; a running total would give 4 with the
    // two inserts before it.
    EXPECT_EQ(db.execute("UPDATE t SET b = 'x'"), 2);
}

TEST_F(DatabaseTests, ArgumentsBindAsTheirKinds) {
    const Blob bytes{0xDE, 0xAD};
    // A bool is stored as an integer and a Date as its number of seconds, since SQLite has no type
    // for either.
    db.execute("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", 1, true, Date(1.5));
    // This call passes a braced argument list, the others pass loose values; both forms must bind
    // alike. An empty optional becomes NULL.
    db.execute("INSERT INTO t (id, a, b) VALUES (?, ?, ?)",
               {2, std::optional<std::string>{}, bytes});
    db.execute("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", 3, std::string("text"), 2.5);
    // SQLite binds NULL when it is given a null pointer for a blob, which an empty vector may well
    // supply. The typeof check below makes sure that an empty blob is still stored as a blob.
    db.execute("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", 4, Blob{}, std::nullopt);
    auto rows = db.query("SELECT a, b, typeof(a) AS ta, typeof(b) AS tb FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["a"], SQLValue::int_(1));
    EXPECT_EQ(rows[0]["b"], SQLValue::double_(1.5));
    EXPECT_EQ(rows[0].date("b"), Date(1.5));
    EXPECT_TRUE(rows[1]["a"].isNull());
    EXPECT_EQ(rows[1]["b"], SQLValue::blob(bytes));
    EXPECT_EQ(rows[2]["a"], SQLValue::text("text"));
    EXPECT_EQ(rows[3]["a"], SQLValue::blob({}));
    EXPECT_EQ(rows[3].string("ta"), "blob");
    EXPECT_EQ(rows[3].string("tb"), "null");
}

TEST_F(DatabaseTests, TextsAreBoundWholeWithTheirNulCharacters) {
    // The length is passed because a plain literal would end at the NUL and leave just "ab".
    const std::string withNul("ab\0cd", 5);
    db.execute("INSERT INTO t (a) VALUES (?)", withNul);
    EXPECT_EQ(db.query("SELECT a FROM t").at(0).string("a"), withNul);
    // SQLite's length() of a text stops at the first NUL, so the text is cast to a blob to count
    // its five bytes.
    EXPECT_EQ(db.query("SELECT length(CAST(a AS BLOB)) AS n FROM t").at(0).int_("n"), 5);
    // A comparison sees the whole text: the part before the NUL alone does not match.
    EXPECT_EQ(db.query("SELECT id FROM t WHERE a = ?", withNul).size(), 1u);
    EXPECT_TRUE(db.query("SELECT id FROM t WHERE a = ?", "ab").empty());
}

TEST_F(DatabaseTests, SurplusArgumentsAreIgnoredAndMissingOnesAreNull) {
    // The second placeholder gets no argument and so holds NULL.
    db.execute("INSERT INTO t (a, b) VALUES (?, ?)", 1);
    db.execute("INSERT INTO t (a) VALUES (?)", 2, 3, 4);
    auto rows = db.query("SELECT a, b FROM t ORDER BY id");
    EXPECT_TRUE(quillmere::testing::item(rows, 0)["b"].isNull());
    EXPECT_EQ(quillmere::testing::item(rows, 1)["a"], SQLValue::int_(2));
}

TEST_F(DatabaseTests, ValuesByPositionKeepEveryColumnAndEveryRowAndFailuresThrow) {
    // Two columns of the same name both come through, each row's values are its own (a
    // visit that takes them over leaves the next row whole), and a prepared statement runs
    // again with new arguments.
    const std::string withNul("ab\0cd", 5);
    db.execute("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", 1, withNul, 2.5);
    db.execute("INSERT INTO t (id, a, b) VALUES (?, ?, ?)", 2, Blob{0x01}, std::nullopt);
    std::vector<std::vector<SQLValue>> seen;
    // The visitor receives the row's values by a reference it may move from. Both columns named x
    // survive because values are held by position, unlike in a Row.
    db.eachValues("SELECT id, a AS x, b AS x FROM t WHERE id >= ? ORDER BY id", {1},
                  [&](std::vector<SQLValue>& row) { seen.push_back(std::move(row)); });
    const std::vector<std::vector<SQLValue>> expected{
        {SQLValue::int_(1), SQLValue::text(withNul), SQLValue::double_(2.5)},
        {SQLValue::int_(2), SQLValue::blob({0x01}), SQLValue::null()},
    };
    EXPECT_EQ(seen, expected);

    auto prepared = db.prepare("SELECT b FROM t WHERE id = ?");
    // The second run reads a NULL, so a value left over from the first run would show up as 2.5.
    for (const auto& [id, value] :
         {std::pair{1, SQLValue::double_(2.5)}, std::pair{2, SQLValue::null()}}) {
        std::vector<SQLValue> got;
        prepared.eachValues({id}, [&](std::vector<SQLValue>& row) { got = row; });
        EXPECT_EQ(got, std::vector<SQLValue>{value});
    }
    // An unknown column already fails while the statement is compiled.
    EXPECT_THROW(db.eachValues("SELECT nope FROM t", {}, [](std::vector<SQLValue>&) {}), DBError);
    // This statement compiles and fails only while it runs, because the stored text is not JSON.
    // Both stages must end in the same error type.
    EXPECT_THROW(
        db.eachValues("SELECT json_extract(a, '$') FROM t", {}, [](std::vector<SQLValue>&) {}),
        DBError);
}

TEST_F(DatabaseTests, LaterColumnOfTheSameNameWins) {
    auto rows = db.query("SELECT 1 AS x, 2 AS x");
    ASSERT_EQ(rows.size(), 1u);
    // A Row is keyed by column name, so the second x replaces the first and one entry remains.
    EXPECT_EQ(rows[0].values.size(), 1u);
    EXPECT_EQ(rows[0].int_("x"), 2);
}

TEST_F(DatabaseTests, FailuresCarrySQLiteMessageAndStatement) {
    try {
        db.query("SELEC 1");
        FAIL() << "no error";
    } catch (const DBError& e) {
        EXPECT_EQ(e.kind(), DBError::Kind::prepare);
        EXPECT_EQ(e.sql(), "SELEC 1");
        // The description is made of a fixed text for the stage, SQLite's own message and the
        // statement in brackets.
        EXPECT_EQ(e.description(), "SQL の準備に失敗: " + e.message() + " [SELEC 1]");
        EXPECT_STREQ(e.what(), e.description().c_str());
    }
    // An empty or comment-only text prepares no statement.
    EXPECT_THROW(db.query("-- nothing"), DBError);

    db.exec("CREATE UNIQUE INDEX t_a ON t(a);");
    db.execute("INSERT INTO t (a) VALUES (?)", 1);
    try {
        db.execute("INSERT INTO t (a) VALUES (?)", 1);
        FAIL() << "no error";
    } catch (const DBError& e) {
        // The statement is valid and breaks the index only when it runs, so the kind is step and
        // not prepare.
        EXPECT_EQ(e.kind(), DBError::Kind::step);
        EXPECT_NE(e.message().find("UNIQUE constraint failed"), std::string::npos);
        EXPECT_EQ(e.description().rfind("SQL の実行に失敗: ", 0), 0u);
    }
    try {
        db.exec("CREATE TABLE t (x);");
        FAIL() << "no error";
    } catch (const DBError& e) {
        // Failures of exec are reported as step, even this one, which SQLite finds while
        // compiling.
        EXPECT_EQ(e.kind(), DBError::Kind::step);
        EXPECT_NE(e.message().find("already exists"), std::string::npos);
    }
    // The connection stays usable.
    EXPECT_EQ(count(), 1);
}

TEST(DBErrorTests, DescriptionsCutTheStatementAt120Characters) {
    std::string sql;
    for (int i = 0; i < 200; ++i)
        sql += "e\xCC\x81";  // one character, three bytes
    // Characters are counted as a reader sees them: 120 of these are 360 bytes. A cut by bytes or
    // code points could part the letter from its accent.
    const std::string first120 = text::graphemePrefix(sql, 120);
    ASSERT_EQ(text::graphemeCount(first120), 120u);
    EXPECT_EQ(DBError::prepare("m", sql).description(), "SQL の準備に失敗: m [" + first120 + "]");
    EXPECT_EQ(DBError::step("m", sql).description(), "SQL の実行に失敗: m [" + first120 + "]");

    // Exactly 120 characters is still within the limit, so the statement appears whole.
    const std::string short120(120, 'x');
    EXPECT_EQ(DBError::step("m", short120).description(), "SQL の実行に失敗: m [" + short120 + "]");
    EXPECT_EQ(DBError::open("gone").description(), "DB を開けません: gone");
}

TEST(DBErrorTests, ConditionsOfTheDiskAndTheFileAreSaidInTheUsersWords) {
    struct Case {
        int code;
        const char* text;
    };
    // Extended codes carry their primary code in the low eight bits, so they share its words:
    // SQLITE_IOERR_WRITE is 778, and 778 & 255 is 10, SQLITE_IOERR.
    const Case cases[] = {
        {SQLITE_FULL, "ディスクがいっぱいで、ライブラリに書き込めません"},
        {SQLITE_READONLY, "ライブラリに書き込めません（読み取り専用です）"},
        {SQLITE_READONLY_DBMOVED, "ライブラリに書き込めません（読み取り専用です）"},
        {SQLITE_BUSY,
         "ライブラリがほかの処理で使われています。しばらくしてからもう一度試してください"},
        {SQLITE_LOCKED,
         "ライブラリがほかの処理で使われています。しばらくしてからもう一度試してください"},
        {SQLITE_CORRUPT, "ライブラリのファイルが壊れています"},
        {SQLITE_NOTADB, "ライブラリのファイルが壊れています"},
        {SQLITE_IOERR_WRITE, "ライブラリのファイルを読み書きできません"},
        {SQLITE_NOMEM, "メモリが足りません"},
        {SQLITE_PERM, "ライブラリのファイルを使う権限がありません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The same message goes in with each code, which shows that the wording is chosen by the
        // code and not by SQLite's text.
        const auto step = DBError::step("database or disk is full", "COMMIT;", c.code);
        EXPECT_EQ(step.description(), c.text);
        EXPECT_STREQ(step.what(), c.text);
        // SQLite's words and the statement stay for the log.
        EXPECT_EQ(step.message(), "database or disk is full");
        EXPECT_EQ(step.sql(), "COMMIT;");
        EXPECT_EQ(DBError::prepare("m", "SELECT 1", c.code).description(), c.text);
    }
    // A fault of the statement itself has no words of the user's: the technical form stays.
    EXPECT_EQ(DBError::step("UNIQUE constraint failed: t.a", "INSERT", SQLITE_CONSTRAINT_UNIQUE)
                  .description(),
              "SQL の実行に失敗: UNIQUE constraint failed: t.a [INSERT]");
}

TEST(DatabaseOpenTests, MissingFolderFailsWithPathInParentheses) {
    TempDir dir;
    // SQLite creates a missing file but not a missing folder, so this open has to fail.
    const auto path = dir / "missing" / "x.sqlite";
    try {
        Database db(path);
        FAIL() << "opened";
    } catch (const DBError& e) {
        EXPECT_EQ(e.kind(), DBError::Kind::open);
        const std::string tail = " (" + path.string() + ")";
        // Checked first because the subtraction below would wrap on a shorter message. The start
        // of the message is SQLite's own wording, so just the end is compared.
        ASSERT_GE(e.message().size(), tail.size());
        EXPECT_EQ(e.message().substr(e.message().size() - tail.size()), tail);
        EXPECT_EQ(e.description(), "DB を開けません: " + e.message());
    }
}

TEST(DatabaseOpenTests, ReadWriteSettingsAndReadOnlyRefusesWrites) {
    TempDir dir;
    const auto path = dir / "x.sqlite";
    {
        Database db(path);
        // WAL mode is stored in the file, but foreign key checks are a setting of the connection
        // and have to be turned on at each open.
        EXPECT_EQ(db.query("PRAGMA journal_mode").at(0).string("journal_mode"), "wal");
        EXPECT_EQ(db.query("PRAGMA foreign_keys").at(0).int_("foreign_keys"), 1);
        EXPECT_FALSE(db.readOnly());
        EXPECT_EQ(db.path(), path);
        db.exec("CREATE TABLE t (a); INSERT INTO t VALUES (1);");
    }
    // The writing connection is closed by now, so the row read below comes from the file.
    Database readOnly(path, true);
    EXPECT_TRUE(readOnly.readOnly());
    EXPECT_EQ(readOnly.query("SELECT a FROM t").at(0).int_("a"), 1);
    EXPECT_THROW(readOnly.execute("INSERT INTO t VALUES (2)"), DBError);
    // A read-only open does not create the file, so a missing one is an error.
    EXPECT_THROW(Database(dir / "none.sqlite", true), DBError);
}

TEST_F(DatabaseTests, TransactionCommitsAndReturnsTheBodysResult) {
    // The row id is read inside the body and handed out as the result of the transaction, so no
    // other use of the connection can come between the insert and the reading.
    auto id = db.transaction([&] {
        db.execute("INSERT INTO t (a) VALUES (?)", "x");
        return db.lastInsertRowID();
    });
    EXPECT_EQ(id, 1);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(db.transactionDepth(), 0);
}

TEST_F(DatabaseTests, InnerFailureCaughtByOuterBodyUndoesOnlyTheInnerStatements) {
    db.transaction([&] {
        db.execute("INSERT INTO t (a) VALUES ('outer')");
        try {
            // The levels run at depths 1, 2 and 3. The error leaves level 2 and is caught in level
            // 1, so level 2 is undone together with the finished level 3 inside it.
            db.transaction([&] {
                EXPECT_EQ(db.transactionDepth(), 2);
                db.execute("INSERT INTO t (a) VALUES ('inner')");
                // A committed inner level inside a failing one goes with it.
                db.transaction([&] { db.execute("INSERT INTO t (a) VALUES ('innermost')"); });
                throw std::runtime_error("inner");
            });
        } catch (const std::runtime_error&) {
        }
        // The failed level has to give its depth back; otherwise the next transaction would take
        // itself for a deeper one and the outer end would not be reached.
        EXPECT_EQ(db.transactionDepth(), 1);
        // A later inner level that succeeds keeps its statements.
        db.transaction([&] { db.execute("INSERT INTO t (a) VALUES ('after')"); });
    });
    auto rows = db.query("SELECT a FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].string("a"), "outer");
    EXPECT_EQ(rows[1].string("a"), "after");
    EXPECT_EQ(db.transactionDepth(), 0);
}

TEST_F(DatabaseTests, OuterFailureRollsBackBothAndRethrowsTheBodysError) {
    // The inner level finished without error, but its row becomes permanent only when the
    // outermost level commits, so the failure removes both rows.
    EXPECT_THROW(db.transaction([&] {
        db.execute("INSERT INTO t (a) VALUES ('outer')");
        db.transaction([&] { db.execute("INSERT INTO t (a) VALUES ('inner')"); });
        throw std::logic_error("outer");
    }),
                 std::logic_error);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(db.transactionDepth(), 0);

    // The body ended the transaction itself, so the rollback fails; the body's error still wins.
    try {
        db.transaction([&] {
            db.exec("COMMIT;");
            throw std::logic_error("body");
        });
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "body");
    }
    // The depth returns to zero although the rollback failed. A depth left at 1 would make the
    // next transaction run as an inner level of one that no longer exists.
    EXPECT_EQ(db.transactionDepth(), 0);
    // A new transaction starts cleanly afterwards.
    db.transaction([&] { db.execute("INSERT INTO t (a) VALUES (1)"); });
    EXPECT_EQ(count(), 1);
}

TEST_F(DatabaseTests, FailingStatementFailsTheWholeTransaction) {
    db.exec("CREATE UNIQUE INDEX t_a ON t(a);");
    // The body does not catch the second insert's error, so it passes through the transaction and
    // takes the first insert with it.
    EXPECT_THROW(db.transaction([&] {
        db.execute("INSERT INTO t (a) VALUES (1)");
        db.execute("INSERT INTO t (a) VALUES (1)");
    }),
                 DBError);
    EXPECT_EQ(count(), 0);
}

// Four threads share one connection, and the last row id belongs to the connection. An insert by
// another thread between the insert and the reading would change it, so a transaction must keep
// the others out until its body has returned.
TEST_F(DatabaseTests, ConcurrentTransactionsReadTheirOwnRowIDs) {
    constexpr int perThread = 200;
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run. The rest is shared by reference and outlives them, as they are joined below.
        threads.emplace_back(quillmere::testing::failuresReported([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::string tag = std::to_string(t) + ":" + std::to_string(i);
                auto id = db.transaction([&] {
                    db.execute("INSERT INTO t (a) VALUES (?)", tag);
                    return db.lastInsertRowID();
                });
                // The tag, such as "2:17" for the third thread's 18th insert, is unique, so a row
                // id taken from another thread shows as a different text.
                auto rows = db.query("SELECT a FROM t WHERE id = ?", id);
                if (rows.empty() || rows[0].string("a") != tag)
                    ++mismatches;
            }
        }));
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(count(), 4 * perThread);
}

TEST_F(DatabaseTests, IdListsBindOnePlaceholderEach) {
    // No ids give an empty string and so the condition IN (), which SQLite accepts and which
    // matches nothing.
    EXPECT_EQ(Database::placeholders(0), "");
    EXPECT_EQ(Database::placeholders(1), "?");
    EXPECT_EQ(Database::placeholders(3), "?,?,?");
    for (int i = 1; i <= 5; ++i)
        db.execute("INSERT INTO t (id) VALUES (?)", i);
    const Arguments ids{2, 4, 5};
    auto rows = db.query("SELECT id FROM t WHERE id IN (" + Database::placeholders(ids.size()) +
                             ") ORDER BY id",
                         ids);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].int_("id"), 5);
}

TEST_F(DatabaseTests, StatementsRunAgainAreCompiledOnceAndGiveFreshResults) {
    // Counted from here, since preparing the table may already have compiled statements.
    const auto before = db.statistics().compiled;
    for (int i = 1; i <= 20; ++i)
        db.execute("INSERT INTO t (id, a) VALUES (?, ?)", i, i * 10);
    // Twenty runs of the same text count as one compilation; the arguments are not part of what is
    // looked up.
    EXPECT_EQ(db.statistics().compiled - before, 1);
    // The cached statement's bindings do not linger: a run with fewer arguments binds NULL.
    db.execute("UPDATE t SET b = ? WHERE id = ?", std::int64_t{7}, std::int64_t{1});
    db.execute("UPDATE t SET b = ? WHERE id = ?", Arguments{SQLValue::null(), std::int64_t{2}});
    EXPECT_EQ(db.query("SELECT b FROM t WHERE id = ?", 1).at(0).int_("b"), 7);
    EXPECT_TRUE(db.query("SELECT b FROM t WHERE id = ?", 2).at(0)["b"].isNull());
    for (int i = 1; i <= 20; ++i)
        EXPECT_EQ(db.query("SELECT a FROM t WHERE id = ?", i).at(0).int_("a"), i * 10);
    // The values are ten times the id, so those above 180 are 190 and 200, at ids 19 and 20.
    EXPECT_EQ(db.integers("SELECT id FROM t WHERE a > ? ORDER BY id", {180}),
              (std::vector<std::int64_t>{19, 20}));
}

TEST_F(DatabaseTests, AStatementRunFromInsideItsOwnVisitGetsOneOfItsOwn) {
    for (int i = 1; i <= 3; ++i)
        db.execute("INSERT INTO t (id, a) VALUES (?, ?)", i, i);
    const std::string sql = "SELECT id, a FROM t WHERE id >= ? ORDER BY id";
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    // The outer statement is halfway through its rows when the same text is run again. Sharing one
    // compiled statement would reset it and lose its place, so the inner run needs another. Ids 1,
    // 2 and 3 then see 3, 2 and 1 rows, six pairs in all.
    db.each(sql, {1}, [&](const Row& outer) {
        const auto id = outer.int_("id").value_or(0);
        for (const auto& inner : db.query(sql, {id}))
            seen.emplace_back(id, inner.int_("id").value_or(0));
    });
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected{{1, 1}, {1, 2}, {1, 3},
                                                                      {2, 2}, {2, 3}, {3, 3}};
    EXPECT_EQ(seen, expected);
}

TEST_F(DatabaseTests, CachedStatementsFollowSchemaChangesAndFailures) {
    db.execute("INSERT INTO t (id, a) VALUES (1, 'x')");
    const std::string select = "SELECT * FROM t WHERE id = 1";
    EXPECT_EQ(db.query(select).at(0).values.size(), 3u);
    db.exec("ALTER TABLE t ADD COLUMN c;");
    // The same text now has a fourth column. The number of columns must be taken from the
    // statement as it runs now, not remembered from its first run.
    EXPECT_EQ(db.query(select).at(0).values.size(), 4u);
    db.exec("DROP TABLE t;");
    // The table is gone, so the cached statement fails; the text must still work once a table of
    // that name is back.
    EXPECT_THROW(db.query(select), DBError);
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, z);");
    db.execute("INSERT INTO t (id, z) VALUES (1, 'y')");
    EXPECT_EQ(db.query(select).at(0).string("z"), "y");
    // A statement whose run failed is reset before it is used again.
    const std::string insert = "INSERT INTO t (id, z) VALUES (?, ?)";
    // Id 1 is taken, so the run fails on the primary key. The next line uses the same text with a
    // free id and must not meet the old error.
    EXPECT_THROW(db.execute(insert, 1, "again"), DBError);
    EXPECT_EQ(db.execute(insert, 2, "two"), 1);
    // Nothing a cached statement holds keeps a transaction or a table busy.
    db.transaction([&] { db.exec("DROP TABLE t;"); });
}

TEST_F(DatabaseTests, TheCacheKeepsOnlyItsSizeAndNoneWhenSetToZero) {
    db.setCachedStatements(2);
    auto compiled = [&] { return db.statistics().compiled; };
    const auto start = compiled();
    for (int round = 0; round < 2; ++round)
        for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 3"})
            db.query(sql);
    // Three statements through a cache of two, in turn: each is gone when its turn comes.
    EXPECT_EQ(compiled() - start, 6);
    db.query("SELECT 3");
    EXPECT_EQ(compiled() - start, 6);
    // Setting the size to zero also drops what is held: SELECT 3 was cached, yet both runs below
    // compile it, taking the count from 6 to 8.
    db.setCachedStatements(0);
    db.query("SELECT 3");
    db.query("SELECT 3");
    EXPECT_EQ(compiled() - start, 8);
    EXPECT_GE(db.statistics().compileSeconds, 0.0);
}

TEST(DatabaseCloseTests, CachedStatementsAreFinalizedWhenTheConnectionCloses) {
    TempDir dir;
    const auto path = dir / "closed.sqlite";
    {
        Database db(path);
        db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY);");
        db.execute("INSERT INTO t (id) VALUES (?)", 1);
        EXPECT_EQ(db.integers("SELECT id FROM t"), std::vector<std::int64_t>{1});
        // Makes sure the log exists while the connection is open, so that its absence afterwards
        // proves something.
        EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));
    }
    // The last connection to close checkpoints and removes its log, which SQLite leaves
    // behind while any statement of the connection is still alive.
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}
