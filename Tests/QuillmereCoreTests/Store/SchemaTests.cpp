#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "QuillmereCore/Search/SearchIndex.hpp"
#include "QuillmereCore/Store/Schema.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;
using quillmere::testing::TempDir;

namespace {

// Reads the version SQLite keeps in the database header. A database that was never migrated reads
// 0, so the fallback of -1 cannot be mistaken for a fresh one.
std::int64_t userVersion(Database& db) {
    return db.query("PRAGMA user_version").at(0).int_("user_version").value_or(-1);
}

// Lists the objects of one sqlite_master type that the schema itself declares. The patterns drop
// SQLite's own entries, such as the automatic indexes behind UNIQUE, and the shadow tables FTS5
// creates, such as search_index_data. The tables search_index and search_pairs themselves stay in,
// because each pattern needs at least one more character after the name.
std::set<std::string> names(Database& db, const char* type) {
    std::set<std::string> out;
    for (const Row& row :
         db.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' "
                  "AND name NOT LIKE 'search_index_%' AND name NOT LIKE 'search_pairs_%'",
                  type)) {
        out.insert(*row.string("name"));
    }
    return out;
}

// Gives the CREATE statement as SQLite stored it. A missing object yields an empty string, so a
// comparison or search in the caller fails as an ordinary expectation instead of by an exception.
std::string sqlOf(Database& db, const std::string& name) {
    auto rows = db.query("SELECT sql FROM sqlite_master WHERE name = ?", name);
    return rows.empty() ? std::string() : rows[0].string("sql").value_or("");
}

bool hasColumn(Database& db, const std::string& table, const std::string& column) {
    for (const Row& row : db.query("SELECT name FROM pragma_table_info(?)", table)) {
        if (row.string("name") == column)
            return true;
    }
    return false;
}

/// Runs the first `upTo` blocks by hand, as an older build of the application left the library.
void migrateTo(Database& db, std::size_t upTo) {
    // With upTo = 5 this runs blocks[0] to blocks[4] and stamps version 5, so the version is also
    // the index of the next block to run.
    for (std::size_t i = 0; i < upTo; ++i)
        db.exec(Schema::blocks[i]);
    db.exec("PRAGMA user_version = " + std::to_string(upTo) + ";");
}

// Gives each test its own empty, unmigrated database at version 0. Tests decide themselves how far
// to migrate it.
class SchemaTests : public ::testing::Test {
protected:
    // Must stay declared before db: the database path is built from it, and since members are
    // destroyed in reverse order the database closes before its directory goes.
    TempDir dir;
    Database db{dir / "quillmere.sqlite"};
};

}  // namespace

// Compares a freshly migrated library with a written-out copy of the schema, in both directions: a
// missing or changed declaration fails, and so does an extra table, column, index, trigger or
// view. A new schema block that alters any of these needs the lists here changed with it.
TEST_F(SchemaTests, NewLibraryHasExactlyTheTablesAndIndexesAsDeclared) {
    Schema::migrate(db);
    EXPECT_EQ(userVersion(db), Schema::version);

    struct Table {
        std::string name;
        std::vector<std::string> columns;  // declarations in table order
    };
    // Columns stand in the order the finished table has them. Columns that a later block adds come
    // last, since ALTER TABLE ADD COLUMN appends.
    const std::vector<Table> tables = {
        {"recordings",
         {"id INTEGER PRIMARY KEY", "source TEXT NOT NULL", "source_kind TEXT NOT NULL",
          "original_name TEXT NOT NULL", "original_path TEXT", "started_at REAL NOT NULL",
          "seq INTEGER NOT NULL DEFAULT 0", "duration REAL NOT NULL DEFAULT 0", "audio_path TEXT",
          "audio_format TEXT", "sha256 TEXT NOT NULL", "retention TEXT NOT NULL DEFAULT 'keep'",
          "expires_at REAL", "audio_deleted_at REAL", "stage TEXT NOT NULL DEFAULT 'transcribe'",
          "error TEXT", "attempts INTEGER NOT NULL DEFAULT 0", "created_at REAL NOT NULL"}},
        {"conversations",
         {"id INTEGER PRIMARY KEY", "started_at REAL NOT NULL", "ended_at REAL NOT NULL",
          "speech_seconds REAL NOT NULL DEFAULT 0", "title TEXT", "summary TEXT", "minutes TEXT",
          "kind TEXT NOT NULL DEFAULT 'conversation'", "locale TEXT", "created_at REAL NOT NULL",
          "updated_at REAL NOT NULL", "speakers_at REAL", "trashed_at REAL"}},
        {"conversation_recordings",
         {"conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE",
          "recording_id INTEGER NOT NULL REFERENCES recordings(id) ON DELETE CASCADE",
          "offset REAL NOT NULL DEFAULT 0"}},
        {"transcripts",
         {"id INTEGER PRIMARY KEY",
          "conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE",
          "engine TEXT NOT NULL", "model TEXT", "locale TEXT", "raw_text TEXT NOT NULL",
          "display_text TEXT NOT NULL", "process_seconds REAL", "created_at REAL NOT NULL"}},
        {"segments",
         {"id INTEGER PRIMARY KEY",
          "conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE",
          "engine TEXT NOT NULL", "start REAL NOT NULL", "end REAL NOT NULL", "speaker TEXT",
          "raw_text TEXT NOT NULL", "text TEXT NOT NULL", "speaker_label TEXT"}},
        {"settings", {"key TEXT PRIMARY KEY", "value TEXT NOT NULL"}},
        {"devices",
         {"id TEXT PRIMARY KEY", "name TEXT NOT NULL", "kind TEXT NOT NULL DEFAULT 'mac'",
          "public_key TEXT NOT NULL", "status TEXT NOT NULL", "created_at REAL NOT NULL",
          "last_received_at REAL", "received_count INTEGER NOT NULL DEFAULT 0", "last_error TEXT",
          "mirror INTEGER NOT NULL DEFAULT 0", "mirror_generation INTEGER NOT NULL DEFAULT 0",
          "mirror_seq INTEGER NOT NULL DEFAULT 0", "mirror_cursor REAL", "mirror_scope TEXT",
          "mirror_sent_at REAL", "allow_audio INTEGER NOT NULL DEFAULT 0",
          "allow_edit INTEGER NOT NULL DEFAULT 0", "mirror_cursor_id INTEGER",
          "refused_count INTEGER NOT NULL DEFAULT 0",
          "duplicate_count INTEGER NOT NULL DEFAULT 0"}},
        {"device_files",
         {"id INTEGER PRIMARY KEY", "device_id TEXT NOT NULL", "envelope TEXT NOT NULL",
          "name TEXT NOT NULL", "outcome TEXT NOT NULL", "reason TEXT", "at REAL NOT NULL"}},
        {"chunks",
         {"id INTEGER PRIMARY KEY", "device_id TEXT", "source TEXT NOT NULL",
          "started_at REAL NOT NULL", "seq INTEGER NOT NULL DEFAULT 0", "duration REAL NOT NULL",
          "peak REAL", "audio_path TEXT", "stage TEXT NOT NULL DEFAULT 'detect'", "speech TEXT",
          "recording_id INTEGER", "error TEXT", "attempts INTEGER NOT NULL DEFAULT 0",
          "created_at REAL NOT NULL"}},
        {"deleted_conversations", {"id INTEGER PRIMARY KEY", "deleted_at REAL NOT NULL"}},
        {"people",
         {"id INTEGER PRIMARY KEY", "name TEXT NOT NULL", "embedding BLOB",
          "samples INTEGER NOT NULL DEFAULT 0", "consent_at REAL", "note TEXT",
          "created_at REAL NOT NULL", "updated_at REAL NOT NULL"}},
        {"conversation_speakers",
         {"id INTEGER PRIMARY KEY",
          "conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE",
          "label TEXT NOT NULL", "ordinal INTEGER NOT NULL",
          "person_id INTEGER REFERENCES people(id) ON DELETE SET NULL", "assigned_by TEXT",
          "similarity REAL", "embedding BLOB", "speech_seconds REAL NOT NULL DEFAULT 0",
          "turns TEXT", "samples TEXT", "hidden INTEGER NOT NULL DEFAULT 0"}},
        {"conversation_minutes",
         {"conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE",
          "engine TEXT NOT NULL", "minutes TEXT NOT NULL", "created_at REAL NOT NULL"}},

    };
    // The two full-text tables are virtual and have no ordinary column declarations, so they are
    // only named here; the statement of search_index is checked further down.
    std::set<std::string> expectedTables{"search_index", "search_pairs"};
    for (const auto& table : tables) {
        SCOPED_TRACE(table.name);
        expectedTables.insert(table.name);
        const std::string sql = sqlOf(db, table.name);
        std::vector<std::string> columnNames, expectedNames;
        for (const Row& row : db.query("SELECT name FROM pragma_table_info(?)", table.name)) {
            columnNames.push_back(*row.string("name"));
        }
        for (const auto& declaration : table.columns) {
            // The name is everything before the first space: "source_kind TEXT NOT NULL" gives
            // "source_kind".
            expectedNames.push_back(declaration.substr(0, declaration.find(' ')));
            const auto at = sql.find(declaration);
            // Has to be an ASSERT, because the next line uses the position as an index and npos
            // would lead far outside the string.
            ASSERT_NE(at, std::string::npos) << declaration << "\n" << sql;
            const char next = sql[at + declaration.size()];
            // The declaration must end where the expected text ends. If the table said "title TEXT
            // NOT NULL", the expected "title TEXT" would still be found, but the next character
            // would be a space and the check would fail.
            EXPECT_TRUE(next == ',' || next == '\n' || next == ')') << declaration;
        }
        // Finding each declaration says nothing about extra columns or their order; comparing the
        // two name lists covers both.
        EXPECT_EQ(columnNames, expectedNames);
    }
    EXPECT_EQ(names(db, "table"), expectedTables);
    // Guards the list above rather than the database: 13 ordinary tables plus the 2 full-text
    // ones. An entry listed twice would vanish in the set, and a table dropped from both schema
    // and list would otherwise go unnoticed.
    EXPECT_EQ(expectedTables.size(), 15u);

    // Constraints declared for the whole table belong to no column, so the loop above does not see
    // them.
    const char* constraints[][2] = {
        {"conversation_recordings", "PRIMARY KEY (conversation_id, recording_id)"},
        {"transcripts", "UNIQUE (conversation_id, engine)"},
        {"conversation_speakers", "UNIQUE (conversation_id, label)"},
        {"conversation_minutes", "PRIMARY KEY (conversation_id, engine)"},
        {"device_files", "UNIQUE (device_id, envelope)"},
    };
    for (const auto& c : constraints) {
        EXPECT_NE(sqlOf(db, c[0]).find(c[1]), std::string::npos) << c[0] << ": " << c[1];
    }
    const std::string fts = sqlOf(db, "search_index");
    // Searching backwards from position 0 can only match at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(fts.rfind("CREATE VIRTUAL TABLE search_index USING fts5(", 0), 0u) << fts;
    for (const char* part : {"text", "kind UNINDEXED", "conversation_id UNINDEXED",
                             "segment_id UNINDEXED", "engine UNINDEXED", "tokenize = 'trigram'"}) {
        EXPECT_NE(fts.find(part), std::string::npos) << part;
    }

    // Whole statements are compared, so uniqueness, column order, sort direction and the WHERE of
    // a partial index all count.
    const std::vector<std::string> indexes = {
        "CREATE UNIQUE INDEX recordings_sha ON recordings(sha256)",
        "CREATE UNIQUE INDEX recordings_origin ON recordings(source, started_at, seq)",
        "CREATE INDEX recordings_stage ON recordings(stage)",
        "CREATE INDEX conversations_started ON conversations(started_at)",
        "CREATE INDEX conversations_updated ON conversations(updated_at)",
        "CREATE INDEX conversations_trashed ON conversations(trashed_at)",
        "CREATE INDEX conversation_recordings_rec ON conversation_recordings(recording_id)",
        "CREATE INDEX segments_conv ON segments(conversation_id, engine, start)",
        "CREATE UNIQUE INDEX chunks_origin ON chunks(source, started_at, seq)",
        "CREATE INDEX chunks_stage ON chunks(stage, source, started_at)",
        "CREATE INDEX conversation_speakers_person ON conversation_speakers(person_id)",
        "CREATE INDEX device_files_at ON device_files(device_id, at)",
        "CREATE INDEX conversations_listed ON conversations(trashed_at, started_at DESC)",
        "CREATE INDEX recordings_unfinished ON recordings(stage) WHERE stage != 'done'",
        "CREATE INDEX recordings_failed ON recordings(error) WHERE error IS NOT NULL",
        "CREATE INDEX chunks_given_up ON chunks(stage) WHERE stage = 'used' AND audio_path IS "
        "NOT NULL AND error IS NOT NULL",
    };
    std::set<std::string> expectedIndexes;
    for (const auto& sql : indexes) {
        // Skips the six characters of "INDEX " to reach the name, which runs to the next space.
        // For "CREATE UNIQUE INDEX recordings_sha ON ..." the name starts at 20 and is 14
        // characters long.
        const auto start = sql.find("INDEX ") + 6;
        const std::string name = sql.substr(start, sql.find(' ', start) - start);
        expectedIndexes.insert(name);
        EXPECT_EQ(sqlOf(db, name), sql);
    }
    EXPECT_EQ(names(db, "index"), expectedIndexes);
    // Without triggers nothing in the database keeps search_index in step with the other tables;
    // code that changes a conversation has to update the index itself.
    EXPECT_TRUE(names(db, "trigger").empty());
    EXPECT_TRUE(names(db, "view").empty());
}

// Indexes created by an upgrade must also cover rows that were there before. Recording 1 is done
// without an error, 2 is unfinished, and 3 is both unfinished and failed, which makes two
// unfinished and one failed.
TEST_F(SchemaTests, VersionNineLibraryGainsTheListAndCountIndexesOverTheRowsItHolds) {
    migrateTo(db, 9);
    db.exec("INSERT INTO recordings (id, source, source_kind, original_name, started_at, sha256, "
            "stage, error, created_at) VALUES "
            "(1, 'a', 'file', 'a', 1, 's1', 'done', NULL, 1), "
            "(2, 'a', 'file', 'a', 2, 's2', 'transcribe', NULL, 1), "
            "(3, 'b', 'file', 'a', 3, 's3', 'speakers', 'kaputt', 1);");
    Schema::migrate(db);
    EXPECT_EQ(userVersion(db), Schema::version);
    // INDEXED BY makes SQLite refuse the query if it cannot use the named index. A count therefore
    // proves that the index exists and that its WHERE clause fits the condition the query asks
    // with, and the number comes from the index's own entries.
    const auto count = [&](const std::string& index, const std::string& where) {
        return db
            .query("SELECT COUNT(*) AS n FROM recordings INDEXED BY " + index + " WHERE " + where)
            .at(0)
            .int_("n");
    };
    EXPECT_EQ(count("recordings_unfinished", "stage != 'done'"), 2);
    EXPECT_EQ(count("recordings_failed", "error IS NOT NULL"), 1);
}

// The received count of 12 shows that the device row came through the upgrade. The insert names
// neither refused_count nor duplicate_count, so both must read as their default of 0 and not as
// NULL.
TEST_F(SchemaTests, VersionEightLibraryKeepsItsDevicesWithNothingRefusedYet) {
    migrateTo(db, 8);
    db.exec("INSERT INTO devices (id, name, public_key, status, created_at, received_count) "
            "VALUES ('A1', 'Studio', 'key', 'approved', 1, 12);");
    Schema::migrate(db);
    EXPECT_EQ(userVersion(db), Schema::version);
    const Row row = db.query("SELECT * FROM devices").at(0);
    EXPECT_EQ(row.int_("received_count"), 12);
    EXPECT_EQ(row.int_("refused_count"), 0);
    EXPECT_EQ(row.int_("duplicate_count"), 0);
    EXPECT_TRUE(db.query("SELECT * FROM device_files").empty());
}

// Covers the four states minutes can be in: text with transcript lines (1), text without lines
// (2), an empty string (3) and NULL (4). Only 1 and 2 get a row in conversation_minutes.
// Conversation 3 has a line from an engine and still gets none, so the text decides and not the
// lines.
TEST_F(SchemaTests, VersionFiveLibraryMovesItsMinutesToPerEngineRows) {
    migrateTo(db, 5);
    db.exec(R"(
        INSERT INTO conversations (id, started_at, ended_at, minutes, created_at, updated_at)
        VALUES (1, 0, 60, '# 議事録 A', 1, 100), (2, 0, 60, '# 議事録 B', 1, 200),
               (3, 0, 60, '', 1, 300), (4, 0, 60, NULL, 1, 400);
        INSERT INTO segments (conversation_id, engine, start, end, raw_text, text)
        VALUES (1, 'whisper', 0, 1, 'a', 'a'), (1, 'apple', 1, 2, 'b', 'b'),
               (1, 'whisper', 2, 3, 'c', 'c'), (3, 'apple', 0, 1, 'd', 'd');
    )");
    Schema::migrate(db);
    EXPECT_EQ(userVersion(db), Schema::version);
    auto rows = db.query("SELECT * FROM conversation_minutes ORDER BY conversation_id");
    // Stops the test here if a row is missing, since rows[1] is read below.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].int_("conversation_id"), 1);
    // Conversation 1 has two lines by whisper, including its earliest, and one by apple. The
    // choice is neither the most frequent nor the first spoken engine but the smallest name in
    // text order.
    EXPECT_EQ(rows[0].string("engine"), "apple");
    EXPECT_EQ(rows[0].string("minutes"), "# 議事録 A");
    // The new row takes its time from the conversation's updated_at (100), not from its created_at
    // (1).
    EXPECT_EQ(rows[0].double_("created_at"), 100.0);
    EXPECT_EQ(rows[1].int_("conversation_id"), 2);
    // Without a segment to name an engine, 'apple' is the fallback.
    EXPECT_EQ(rows[1].string("engine"), "apple");  // no lines at all
    EXPECT_EQ(rows[1].double_("created_at"), 200.0);
}

// The two names differ only in case. SQLite's default comparison goes by bytes, where 'W' (0x57)
// comes before 'w' (0x77), so the capitalised name wins although its line starts later.
TEST_F(SchemaTests, MinutesEngineIsTheFirstByTextOrder) {
    migrateTo(db, 5);
    db.exec(R"(
        INSERT INTO conversations (id, started_at, ended_at, minutes, created_at, updated_at)
        VALUES (1, 0, 60, 'm', 1, 1);
        INSERT INTO segments (conversation_id, engine, start, end, raw_text, text)
        VALUES (1, 'whisper', 0, 1, 'a', 'a'), (1, 'Whisper', 1, 2, 'b', 'b');
    )");
    Schema::migrate(db);
    EXPECT_EQ(db.query("SELECT engine FROM conversation_minutes").at(0).string("engine"),
              "Whisper");
}

TEST_F(SchemaTests, CurrentOrLaterLibraryIsLeftUnchanged) {
    // Poses as a library written by a newer build. The database is otherwise empty, so a single
    // block run by mistake would show up as a table.
    db.exec("PRAGMA user_version = " + std::to_string(Schema::version + 1) + ";");
    Schema::migrate(db);
    EXPECT_EQ(userVersion(db), Schema::version + 1);
    EXPECT_TRUE(names(db, "table").empty());

    // A second database is needed because the first now claims a version beyond the current one.
    // Here migrating twice must keep both the version and the stored setting.
    TempDir other;
    Database current(other / "q.sqlite");
    Schema::migrate(current);
    current.execute("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    Schema::migrate(current);
    EXPECT_EQ(userVersion(current), Schema::version);
    EXPECT_EQ(current.query("SELECT value FROM settings").at(0).string("value"), "v");
}

// Each block and its version number stand or fall together. If part of a failed block stayed
// behind, the retry would trip over columns that already exist.
TEST_F(SchemaTests, FailingBlockLeavesThePreviousVersionAndIsRetriedNextTime) {
    migrateTo(db, 4);
    // An index of that name already exists, so block 5's last statement fails.
    db.exec("CREATE INDEX conversations_trashed ON people(name);");
    try {
        Schema::migrate(db);
        // Reached only if no error was thrown, as FAIL also leaves the test.
        FAIL() << "migrated";
    } catch (const DBError& e) {
        EXPECT_EQ(e.kind(), DBError::Kind::step);
        // The error carries the text of the whole block, not just of the failing statement. Index
        // 4 is the fifth block, the one that leads from version 4 to 5.
        EXPECT_EQ(e.sql(), std::string(quillmere::testing::item(Schema::blocks, 4)));
    }
    EXPECT_EQ(userVersion(db), 4);
    EXPECT_FALSE(hasColumn(db, "devices", "allow_audio"));  // the whole block rolled back
    EXPECT_FALSE(hasColumn(db, "conversations", "trashed_at"));
    // A transaction left open after the error would swallow the statements below and lose them
    // when the database closes.
    EXPECT_EQ(db.transactionDepth(), 0);

    // With the obstacle gone the same connection can go on: migration starts again at block 5 and
    // runs through to the current version.
    db.exec("DROP INDEX conversations_trashed;");
    Schema::migrate(db);
    EXPECT_EQ(userVersion(db), Schema::version);
    EXPECT_TRUE(hasColumn(db, "devices", "allow_audio"));
}

// A caller may wrap the migration in its own transaction. The new version is visible inside it,
// yet the migration must not commit by itself: when the caller throws, everything goes back.
// SQLite keeps user_version in the database file, so it is rolled back to 0 along with the tables.
TEST_F(SchemaTests, MigrateInsideARunningTransactionJoinsIt) {
    EXPECT_THROW(db.transaction([&] {
        Schema::migrate(db);
        EXPECT_EQ(userVersion(db), Schema::version);
        throw std::runtime_error("abandon");
    }),
                 std::runtime_error);
    EXPECT_EQ(userVersion(db), 0);
    EXPECT_TRUE(names(db, "table").empty());
}

// The version serves as an index into the blocks, so a negative one has no meaning. It must be
// refused before any block runs, which the empty table list shows.
TEST_F(SchemaTests, NegativeVersionIsRefused) {
    db.exec("PRAGMA user_version = -1;");
    EXPECT_THROW(Schema::migrate(db), DBError);
    EXPECT_TRUE(names(db, "table").empty());
}

// Fills one linked set of rows and then deletes from two ends, the person first and the
// conversation second. SQLite honours the REFERENCES clauses only while foreign keys are enforced
// on the connection, so this also depends on how Database opens the file.
TEST_F(SchemaTests, DeletionsCascadeWhereDeclared) {
    Schema::migrate(db);
    db.exec(R"(
        INSERT INTO recordings (id, source, source_kind, original_name, started_at, sha256,
                                created_at)
        VALUES (1, 's', 'file', 'a.m4a', 0, 'h', 0);
        INSERT INTO conversations (id, started_at, ended_at, created_at, updated_at)
        VALUES (1, 0, 1, 0, 0);
        INSERT INTO conversation_recordings (conversation_id, recording_id) VALUES (1, 1);
        INSERT INTO transcripts (conversation_id, engine, raw_text, display_text, created_at)
        VALUES (1, 'apple', 'a', 'a', 0);
        INSERT INTO segments (conversation_id, engine, start, end, raw_text, text)
        VALUES (1, 'apple', 0, 1, 'a', 'a');
        INSERT INTO search_index (text, kind, conversation_id, segment_id, engine)
        VALUES ('あいうえお', 'segment', 1, 1, 'apple');
        INSERT INTO people (id, name, created_at, updated_at) VALUES (1, '田中', 0, 0);
        INSERT INTO conversation_speakers (conversation_id, label, ordinal, person_id)
        VALUES (1, 'S1', 1, 1);
        INSERT INTO conversation_minutes (conversation_id, engine, minutes, created_at)
        VALUES (1, 'apple', 'm', 0);
        INSERT INTO deleted_conversations (id, deleted_at) VALUES (1, 5);
    )");
    auto count = [&](const std::string& table) {
        return *db.query("SELECT COUNT(*) AS n FROM " + table).at(0).int_("n");
    };

    // Has to come before the conversation is deleted, which would take the speaker row with it.
    // Removing a person only clears the link (ON DELETE SET NULL); the speaker stays in the
    // conversation.
    db.execute("DELETE FROM people WHERE id = 1");
    auto speakers = db.query("SELECT person_id FROM conversation_speakers");
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_TRUE(speakers[0]["person_id"].isNull());

    db.execute("DELETE FROM conversations WHERE id = 1");
    for (const char* table : {"conversation_recordings", "transcripts", "segments",
                              "conversation_speakers", "conversation_minutes"}) {
        EXPECT_EQ(count(table), 0) << table;
    }
    // These three outlive the conversation. A virtual table cannot hold a foreign key, so
    // search_index keeps its row until someone removes it. The cascade from a recording runs only
    // towards the link table, so the recording stays, and deleted_conversations refers to nothing.
    EXPECT_EQ(count("search_index"), 1);
    EXPECT_EQ(count("recordings"), 1);
    EXPECT_EQ(count("deleted_conversations"), 1);
}

// The old index numbers its rows as they came, with the conversations mixed together. The upgrade
// gives each conversation a rowid range of its own and builds search_pairs for the moved rows.
TEST_F(SchemaTests, FullTextRowsMoveToTheirConversationsRangesAndGainTheirPairs) {
    migrateTo(db, 7);
    db.exec(R"(
        INSERT INTO conversations (id, started_at, ended_at, title, summary, created_at,
                                   updated_at)
        VALUES (1, 0, 1, '会議の題', NULL, 0, 0), (2, 0, 1, NULL, '要約', 0, 0);
        INSERT INTO search_index (rowid, text, kind, conversation_id, segment_id, engine) VALUES
            (5, '二の一行目', 'segment', 2, 20, 'apple'),
            (6, '会議の題', 'title', 1, NULL, NULL),
            (9, '一の一行目', 'segment', 1, 10, 'apple'),
            (10, '古い題', 'title', 1, NULL, NULL),
            (11, 'もう無い会話', 'segment', 3, 30, 'apple'),
            (12, '一の二行目 会議', 'segment', 1, 11, 'whisper'),
            (14, '要約', 'summary', 2, NULL, NULL),
            (20, '二の二行目', 'segment', 2, 21, 'apple');
    )");
    Schema::migrate(db);
    EXPECT_EQ(userVersion(db), Schema::version);

    // Kept in order within each conversation; the stale title and the row of a conversation
    // that is gone are dropped.
    std::vector<std::pair<std::int64_t, std::string>> rows;
    for (const auto& row : db.query("SELECT rowid AS row, text FROM search_index ORDER BY rowid"))
        rows.emplace_back(*row.int_("row"), *row.string("text"));
    const std::int64_t one = SearchIndex::firstRow(1), two = SearchIndex::firstRow(2);
    const std::int64_t line = SearchIndex::firstLineSlot;
    // For conversation 1, old row 6 goes to the title slot, and rows 9 and 12 become its first and
    // second line. For conversation 2, row 14 goes to the summary slot, and rows 5 and 20 become
    // its lines. Row 10 (old title) and row 11 (conversation 3, which does not exist) have no
    // successor.
    const std::vector<std::pair<std::int64_t, std::string>> expected = {
        {one + 1, "会議の題"}, {one + line, "一の一行目"}, {one + line + 1, "一の二行目 会議"},
        {two + 2, "要約"},     {two + line, "二の一行目"}, {two + line + 1, "二の二行目"},
    };
    EXPECT_EQ(rows, expected);
    // The full statement is compared, so a move that leaves the table with another name, column
    // order or tokenizer is noticed.
    EXPECT_EQ(sqlOf(db, "search_index"), "CREATE VIRTUAL TABLE search_index USING fts5(\n"
                                         "    text,\n    kind UNINDEXED,\n"
                                         "    conversation_id UNINDEXED,\n"
                                         "    segment_id UNINDEXED,\n    engine UNINDEXED,\n"
                                         "    tokenize = 'trigram'\n)");
    // The trigram tokenizer cannot match terms shorter than three characters, so two-character
    // terms are looked up in search_pairs. Its rowids are the same as those in search_index, which
    // lets the expected values below use the same slots.
    auto pairRows = [&](const char* term) {
        return db.integers("SELECT rowid FROM search_pairs WHERE search_pairs MATCH ?",
                           {*SearchIndex::pairQuery(term)});
    };
    EXPECT_EQ(pairRows("会議"), (std::vector<std::int64_t>{one + 1, one + line + 1}));
    EXPECT_EQ(pairRows("要約"), std::vector<std::int64_t>{two + 2});
    EXPECT_TRUE(pairRows("古い").empty());
    // Old row 12 must bring its other columns along with its text: conversation 1, segment 11,
    // engine whisper.
    EXPECT_EQ(db.query("SELECT conversation_id, segment_id, engine FROM search_index WHERE rowid "
                       "= ?",
                       {one + line + 1})
                  .front(),
              db.query("SELECT 1 AS conversation_id, 11 AS segment_id, 'whisper' AS engine").at(0));
}

// FTS5 columns have no type, so a conversation number inserted as '1' stays text and is not equal
// to the integer 1 without a conversion. Such rows must still find their conversation, and a row
// without a kind is treated as a line instead of being lost.
TEST_F(SchemaTests, FullTextRowsWithoutKindOrWithTheirConversationAsTextMoveAsLines) {
    migrateTo(db, 7);
    db.exec(R"(
        INSERT INTO conversations (id, started_at, ended_at, title, created_at, updated_at)
        VALUES (1, 0, 1, '番号が文字の題', 0, 0);
        INSERT INTO search_index (rowid, text, kind, conversation_id, segment_id, engine) VALUES
            (3, '種類のない行', NULL, 1, NULL, NULL),
            (4, '番号が文字の行', 'segment', '1', 7, 'apple'),
            (8, '番号が文字の題', 'title', '1', NULL, NULL);
    )");
    Schema::migrate(db);

    const std::int64_t one = SearchIndex::firstRow(1), line = SearchIndex::firstLineSlot;
    std::vector<std::pair<std::int64_t, std::string>> rows;
    for (const auto& row : db.query("SELECT rowid AS row, text FROM search_index ORDER BY rowid"))
        rows.emplace_back(*row.int_("row"), *row.string("text"));
    // Old rows 3 and 4 become the first and second line in their old order. The title gets slot 1
    // although it came last.
    const std::vector<std::pair<std::int64_t, std::string>> expected = {
        {one + 1, "番号が文字の題"},
        {one + line, "種類のない行"},
        {one + line + 1, "番号が文字の行"}};
    EXPECT_EQ(rows, expected);
    // Moving a row does not invent a kind for it: NULL stays NULL even in a line slot.
    EXPECT_TRUE(db.query("SELECT kind FROM search_index WHERE rowid = ?", {one + line})
                    .front()["kind"]
                    .isNull());
}

TEST_F(SchemaTests, AnUpgradedIndexHoldsTheCurrentTitlesSummariesAndMinutesOnly) {
    migrateTo(db, 7);
    // Conversation 1 kept a stale row of each kind before its current one; conversation 2's
    // index lacks its summary; conversation 3's title was cleared but its row stayed.
    db.exec(R"(
        INSERT INTO conversations (id, started_at, ended_at, title, summary, minutes, kind,
                                   created_at, updated_at)
        VALUES (1, 0, 1, '新しい題名', '新しい要約', '新しい議事録', 'meeting', 0, 0),
               (2, 0, 1, '二の題名', '二の要約', NULL, 'conversation', 0, 0),
               (3, 0, 1, NULL, '', NULL, 'conversation', 0, 0);
        INSERT INTO search_index (text, kind, conversation_id, segment_id, engine) VALUES
            ('古い題名', 'title', 1, NULL, NULL),
            ('古い要約', 'summary', 1, NULL, NULL),
            ('古い議事録', 'minutes', 1, NULL, NULL),
            ('一の行', 'segment', 1, 10, 'apple'),
            ('新しい題名', 'title', 1, NULL, NULL),
            ('新しい要約', 'summary', 1, NULL, NULL),
            ('新しい議事録', 'minutes', 1, NULL, NULL),
            ('二の題名', 'title', 2, NULL, NULL),
            ('消えた題名', 'title', 3, NULL, NULL);
    )");
    Schema::migrate(db);

    // Searches for the term as one quoted phrase and returns the conversation and kind of each
    // hit. Terms need at least three characters here, or the trigram index finds nothing and the
    // checks for stale text would pass for the wrong reason.
    const auto found = [&](const char* term) {
        std::vector<std::pair<std::int64_t, std::string>> out;
        for (const auto& row : db.query("SELECT conversation_id AS c, kind FROM search_index "
                                        "WHERE search_index MATCH ? ORDER BY rowid",
                                        {std::string("\"") + term + "\""}))
            out.emplace_back(*row.int_("c"), *row.string("kind"));
        return out;
    };
    using Found = std::vector<std::pair<std::int64_t, std::string>>;
    // Each list has exactly one entry, so a current row that was both moved and written anew would
    // fail as a duplicate.
    EXPECT_EQ(found("新しい題名"), (Found{{1, "title"}}));
    EXPECT_EQ(found("新しい要約"), (Found{{1, "summary"}}));
    EXPECT_EQ(found("新しい議事録"), (Found{{1, "minutes"}}));
    // This summary was never in the old index, so it can only have come from the conversations
    // table.
    EXPECT_EQ(found("二の要約"), (Found{{2, "summary"}}));
    EXPECT_EQ(found("一の行"), (Found{{1, "segment"}}));
    for (const char* stale : {"古い題名", "古い要約", "古い議事録", "消えた題名"}) {
        SCOPED_TRACE(stale);
        EXPECT_TRUE(found(stale).empty());
    }
    // Each meta row sits in its kind's slot, and its pairs answer a two-character term.
    const std::int64_t one = SearchIndex::firstRow(1);
    // Title, summary and minutes take offsets 1, 2 and 3, with the stale rows leaving no gap and
    // no extra row.
    EXPECT_EQ(db.integers("SELECT rowid FROM search_index WHERE conversation_id = 1 AND kind "
                          "!= 'segment' ORDER BY rowid"),
              (std::vector<std::int64_t>{one + 1, one + 2, one + 3}));
    // All three stale texts of conversation 1 begin with these two characters, so one empty answer
    // covers them all.
    EXPECT_EQ(db.integers("SELECT rowid FROM search_pairs WHERE search_pairs MATCH ?",
                          {*SearchIndex::pairQuery("古い")}),
              std::vector<std::int64_t>{});
}

TEST_F(SchemaTests, ALibraryUpgradedByThePreviousReleaseFindsItsCurrentTitlesOnly) {
    // Version 9, as the previous release left it: its move of the rows kept the first old row
    // of each kind, so conversation 1's slots hold a stale title and summary; conversation 2's
    // title was cleared and its summary emptied, but their rows stayed; conversation 3's index
    // lacks its minutes.
    migrateTo(db, 9);
    db.exec(R"(
        INSERT INTO conversations (id, started_at, ended_at, title, summary, minutes,
                                   created_at, updated_at)
        VALUES (1, 0, 1, '新しい題名', '新しい要約', NULL, 0, 0),
               (2, 0, 1, NULL, '', NULL, 0, 0),
               (3, 0, 1, '三の題名', NULL, '三の議事録', 0, 0);
    )");
    // Writes through SearchIndex instead of plain SQL, so that the rows sit in their slots and
    // have their pairs, as in a library whose rows were already moved.
    db.transaction([&] {
        SearchIndex index(db);
        index.addMeta(1, "title", "古い題名");
        index.addMeta(1, "summary", "古い要約");
        index.addLine(1, 10, "apple", "一の行");
        index.addMeta(2, "title", "消えた題名");
        index.addMeta(2, "summary", "消えた要約");
        index.addMeta(3, "title", "三の題名");
    });
    Schema::migrate(db);
    EXPECT_EQ(userVersion(db), Schema::version);

    // Returns rowids, not conversation numbers, so that the checks below also confirm the slot.
    const auto found = [&](const char* term) {
        std::vector<std::pair<std::int64_t, std::string>> out;
        for (const auto& row : db.query("SELECT rowid AS row, kind FROM search_index "
                                        "WHERE search_index MATCH ? ORDER BY rowid",
                                        {std::string("\"") + term + "\""}))
            out.emplace_back(*row.int_("row"), *row.string("kind"));
        return out;
    };
    using Found = std::vector<std::pair<std::int64_t, std::string>>;
    const std::int64_t one = SearchIndex::firstRow(1), three = SearchIndex::firstRow(3);
    EXPECT_EQ(found("新しい題名"), (Found{{one + 1, "title"}}));
    EXPECT_EQ(found("新しい要約"), (Found{{one + 2, "summary"}}));
    EXPECT_EQ(found("三の題名"), (Found{{three + 1, "title"}}));
    EXPECT_EQ(found("三の議事録"), (Found{{three + 3, "minutes"}}));
    // Rewriting titles, summaries and minutes must leave the transcript lines where they are.
    EXPECT_EQ(found("一の行"), (Found{{one + SearchIndex::firstLineSlot, "segment"}}));
    // For the pair check below, substr(0, 6) cuts the first two characters of the term, as each of
    // them takes three bytes in UTF-8.
    for (const char* stale : {"古い題名", "古い要約", "消えた題名", "消えた要約"}) {
        SCOPED_TRACE(stale);
        EXPECT_TRUE(found(stale).empty());
        // Nor do their pairs answer a two-character term.
        EXPECT_TRUE(db.integers("SELECT rowid FROM search_pairs WHERE search_pairs MATCH ?",
                                {*SearchIndex::pairQuery(std::string(stale).substr(0, 6))})
                        .empty());
    }
    // Conversation 2 has neither title nor summary any more and never had a line, so its whole
    // range, both ends included, must be empty.
    EXPECT_TRUE(db.integers("SELECT rowid FROM search_index WHERE rowid BETWEEN ? AND ?",
                            {SearchIndex::firstRow(2), SearchIndex::lastRow(2)})
                    .empty());
}

TEST_F(SchemaTests, NoUpgradeWritesARowForAnEmptyTitleSummaryOrMinutes) {
    // Each way a library's meta rows are written anew on an upgrade: the move of an old index
    // to the conversations' ranges, and the rewrite of the meta rows of one already moved.
    struct Case {
        const char* name;
        // How many blocks migrateTo runs before the rows are inserted, and so the version the
        // upgrade starts from.
        std::size_t from;
        // The step under test. It gets the library with its conversations filled in and an empty
        // search index.
        std::function<void(Database&)> upgrade;
    };
    // The two direct calls into SearchIndex are wrapped in a transaction here; Schema::migrate is
    // called bare because it handles its own.
    const Case cases[] = {
        {"the move of the rows", 8,
         [](Database& d) { d.transaction([&] { SearchIndex::migrate(d); }); }},
        {"the rewrite of the meta rows", 9,
         [](Database& d) { d.transaction([&] { SearchIndex::rebuildMeta(d); }); }},
        {"a whole upgrade from version 7", 7, [](Database& d) { Schema::migrate(d); }},
        {"a whole upgrade from version 9", 9, [](Database& d) { Schema::migrate(d); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An upgrade cannot be undone, so each case gets a fresh library. The directory comes
        // first for the same reason as in the fixture.
        TempDir other;
        Database library(other / "quillmere.sqlite");
        migrateTo(library, c.from);
        library.exec(R"(
            INSERT INTO conversations (id, started_at, ended_at, title, summary, minutes,
                                       created_at, updated_at)
            VALUES (1, 0, 1, '', '', '', 0, 0), (2, 0, 1, NULL, '要約だけ', '', 0, 0);
        )");
        c.upgrade(library);
        // Of the six fields only the summary of conversation 2 has text, so the index must hold
        // one row, at offset 2 of that conversation's range. Empty strings count the same as NULL.
        EXPECT_EQ(library.integers("SELECT rowid FROM search_index ORDER BY rowid"),
                  std::vector<std::int64_t>{SearchIndex::firstRow(2) + 2});
        EXPECT_TRUE(library.integers("SELECT rowid FROM search_index WHERE text = ''").empty());
    }
}

// Uses enough rows for progress to be reported along the way and not just once at the end.
TEST_F(SchemaTests, MovingTheFullTextRowsReportsItsProgressUpToTheEnd) {
    migrateTo(db, 7);
    db.exec("INSERT INTO conversations (id, started_at, ended_at, created_at, updated_at) "
            "VALUES (1, 0, 1, 0, 0), (2, 0, 1, 0, 0)");
    // A single transaction spares a commit for each of the 5,000 inserts. The row number's parity
    // alternates between conversations 1 and 2, so the move has to sort 2,500 lines into each
    // range.
    db.transaction([&] {
        auto insert = db.prepare("INSERT INTO search_index (text, kind, conversation_id, "
                                 "segment_id, engine) VALUES (?, 'segment', ?, ?, 'apple')");
        for (std::int64_t i = 0; i < 5'000; ++i)
            insert.execute("行 " + std::to_string(i), i % 2 + 1, i);
    });
    EXPECT_TRUE(Schema::isBehind(db));
    std::vector<double> heard;
    Schema::migrate(db, [&](double done) { heard.push_back(done); });

    ASSERT_FALSE(heard.empty());
    // Equal neighbours are allowed, but progress must never go backwards, even when one stage of
    // the upgrade follows another.
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    EXPECT_GT(heard.front(), 0.0);
    // At least one report has to come before the halfway point, so a caller showing progress sees
    // it move.
    EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [](double d) { return d < 0.5; }));
    // Compared exactly: the last report must be 1.0 itself, so a caller can take it as the end.
    EXPECT_EQ(heard.back(), 1.0);
    EXPECT_EQ(*db.query("SELECT COUNT(*) AS n FROM search_index").at(0).int_("n"), 5'000);

    // An up-to-date library has nothing to run and reports nothing.
    heard.clear();
    // Not even a final 1.0 is sent when no block has to run, so a caller must not wait for one;
    // isBehind tells beforehand whether there is work to do.
    Schema::migrate(db, [&](double done) { heard.push_back(done); });
    EXPECT_TRUE(heard.empty());
    EXPECT_FALSE(Schema::isBehind(db));
}
