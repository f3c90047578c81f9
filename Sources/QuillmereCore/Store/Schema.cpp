#include "QuillmereCore/Store/Schema.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "QuillmereCore/SQL/DBError.hpp"
#include "QuillmereCore/Search/SearchIndex.hpp"

namespace quillmere::Schema {

namespace {

constexpr std::string_view block1 = R"(CREATE TABLE recordings (
    id INTEGER PRIMARY KEY,
    source TEXT NOT NULL,
    source_kind TEXT NOT NULL,
    original_name TEXT NOT NULL,
    original_path TEXT,
    started_at REAL NOT NULL,
    seq INTEGER NOT NULL DEFAULT 0,
    duration REAL NOT NULL DEFAULT 0,
    audio_path TEXT,
    audio_format TEXT,
    sha256 TEXT NOT NULL,
    retention TEXT NOT NULL DEFAULT 'keep',
    expires_at REAL,
    audio_deleted_at REAL,
    stage TEXT NOT NULL DEFAULT 'transcribe',
    error TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at REAL NOT NULL
);
CREATE UNIQUE INDEX recordings_sha ON recordings(sha256);
CREATE UNIQUE INDEX recordings_origin ON recordings(source, started_at, seq);
CREATE INDEX recordings_stage ON recordings(stage);
CREATE TABLE conversations (
    id INTEGER PRIMARY KEY,
    started_at REAL NOT NULL,
    ended_at REAL NOT NULL,
    speech_seconds REAL NOT NULL DEFAULT 0,
    title TEXT,
    summary TEXT,
    minutes TEXT,
    kind TEXT NOT NULL DEFAULT 'conversation',
    locale TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);
CREATE INDEX conversations_started ON conversations(started_at);
CREATE TABLE conversation_recordings (
    conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    recording_id INTEGER NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,
    offset REAL NOT NULL DEFAULT 0,
    PRIMARY KEY (conversation_id, recording_id)
);
CREATE INDEX conversation_recordings_rec ON conversation_recordings(recording_id);
CREATE TABLE transcripts (
    id INTEGER PRIMARY KEY,
    conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    engine TEXT NOT NULL,
    model TEXT,
    locale TEXT,
    raw_text TEXT NOT NULL,
    display_text TEXT NOT NULL,
    process_seconds REAL,
    created_at REAL NOT NULL,
    UNIQUE (conversation_id, engine)
);
CREATE TABLE segments (
    id INTEGER PRIMARY KEY,
    conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    engine TEXT NOT NULL,
    start REAL NOT NULL,
    end REAL NOT NULL,
    speaker TEXT,
    raw_text TEXT NOT NULL,
    text TEXT NOT NULL
);
CREATE INDEX segments_conv ON segments(conversation_id, engine, start);
CREATE VIRTUAL TABLE search_index USING fts5(
    text,
    kind UNINDEXED,
    conversation_id UNINDEXED,
    segment_id UNINDEXED,
    engine UNINDEXED,
    tokenize = 'trigram'
);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)";

constexpr std::string_view block2 = R"(CREATE TABLE devices (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'mac',
    public_key TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at REAL NOT NULL,
    last_received_at REAL,
    received_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT
);
)";

constexpr std::string_view block3 = R"(CREATE TABLE chunks (
    id INTEGER PRIMARY KEY,
    device_id TEXT,
    source TEXT NOT NULL,
    started_at REAL NOT NULL,
    seq INTEGER NOT NULL DEFAULT 0,
    duration REAL NOT NULL,
    peak REAL,
    audio_path TEXT,
    stage TEXT NOT NULL DEFAULT 'detect',
    speech TEXT,
    recording_id INTEGER,
    error TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at REAL NOT NULL
);
CREATE UNIQUE INDEX chunks_origin ON chunks(source, started_at, seq);
CREATE INDEX chunks_stage ON chunks(stage, source, started_at);
CREATE TABLE deleted_conversations (
    id INTEGER PRIMARY KEY,
    deleted_at REAL NOT NULL
);
ALTER TABLE devices ADD COLUMN mirror INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN mirror_generation INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN mirror_seq INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN mirror_cursor REAL;
ALTER TABLE devices ADD COLUMN mirror_scope TEXT;
ALTER TABLE devices ADD COLUMN mirror_sent_at REAL;
CREATE INDEX conversations_updated ON conversations(updated_at);
)";

constexpr std::string_view block4 = R"(CREATE TABLE people (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    embedding BLOB,
    samples INTEGER NOT NULL DEFAULT 0,
    consent_at REAL,
    note TEXT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);
CREATE TABLE conversation_speakers (
    id INTEGER PRIMARY KEY,
    conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    ordinal INTEGER NOT NULL,
    person_id INTEGER REFERENCES people(id) ON DELETE SET NULL,
    assigned_by TEXT,
    similarity REAL,
    embedding BLOB,
    speech_seconds REAL NOT NULL DEFAULT 0,
    turns TEXT,
    samples TEXT,
    hidden INTEGER NOT NULL DEFAULT 0,
    UNIQUE (conversation_id, label)
);
CREATE INDEX conversation_speakers_person ON conversation_speakers(person_id);
ALTER TABLE segments ADD COLUMN speaker_label TEXT;
ALTER TABLE conversations ADD COLUMN speakers_at REAL;
)";

constexpr std::string_view block5 =
    R"(ALTER TABLE devices ADD COLUMN allow_audio INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN allow_edit INTEGER NOT NULL DEFAULT 0;
ALTER TABLE conversations ADD COLUMN trashed_at REAL;
CREATE INDEX conversations_trashed ON conversations(trashed_at);
)";

// The combined minutes text moves into per-engine rows; the engine is the first one, by name,
// that has lines in the conversation, or the system's engine when it has none.
constexpr std::string_view block6 = R"(CREATE TABLE conversation_minutes (
    conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
    engine TEXT NOT NULL,
    minutes TEXT NOT NULL,
    created_at REAL NOT NULL,
    PRIMARY KEY (conversation_id, engine)
);
INSERT INTO conversation_minutes (conversation_id, engine, minutes, created_at)
SELECT c.id,
       COALESCE((SELECT MIN(s.engine) FROM segments s WHERE s.conversation_id = c.id), 'apple'),
       c.minutes,
       c.updated_at
FROM conversations c
WHERE c.minutes IS NOT NULL AND c.minutes != '';
)";

// The mirror's cursor gains the id of the last conversation sent at its time, so that
// conversations sharing one change time are never skipped by a batch limit.
constexpr std::string_view block7 = R"(ALTER TABLE devices ADD COLUMN mirror_cursor_id INTEGER;
)";

// The pairs of adjacent characters of every full-text row, for two-character terms. The table
// keeps no copy of what it indexes and only which rows hold a pair; the rows of the full-text
// table move to row ids derived from their conversations and the pairs are filled by
// `SearchIndex::migrate`, in the same transaction.
constexpr std::string_view block8 = R"(CREATE VIRTUAL TABLE search_pairs USING fts5(
    pairs,
    content = '',
    detail = none,
    columnsize = 0,
    tokenize = 'ascii'
);
)";

// What became of each file a device sent (not its live chunks): taken, refused or already held,
// with the first outcome of an upload kept, and the device's counts of the files it did not
// take beside the count of what it received.
constexpr std::string_view block9 = R"(CREATE TABLE device_files (
    id INTEGER PRIMARY KEY,
    device_id TEXT NOT NULL,
    envelope TEXT NOT NULL,
    name TEXT NOT NULL,
    outcome TEXT NOT NULL,
    reason TEXT,
    at REAL NOT NULL,
    UNIQUE (device_id, envelope)
);
CREATE INDEX device_files_at ON device_files(device_id, at);
ALTER TABLE devices ADD COLUMN refused_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE devices ADD COLUMN duplicate_count INTEGER NOT NULL DEFAULT 0;
)";

// The titles, summaries and minutes of the full-text table are written again from the
// conversations' own records by `SearchIndex::rebuildMeta`, in the same transaction: an earlier
// move of the rows to their ranges kept the first old row of each kind, which could be a stale
// one beside the current, so that the current title was never found.
constexpr std::string_view block10 = R"(-- the full-text rows of titles, summaries and minutes
)";

// The indexes behind what the browser shows after every recording. The list of live
// conversations, newest first, is read in the order of one index that holds both its condition
// and its order, so a page reads only the rows it shows, however large the library; the counts
// of unfinished and failed recordings and of given-up chunks read only the rows they count.
constexpr std::string_view block11 =
    R"(CREATE INDEX conversations_listed ON conversations(trashed_at, started_at DESC);
CREATE INDEX recordings_unfinished ON recordings(stage) WHERE stage != 'done';
CREATE INDEX recordings_failed ON recordings(error) WHERE error IS NOT NULL;
CREATE INDEX chunks_given_up ON chunks(stage) WHERE stage = 'used' AND audio_path IS NOT NULL AND error IS NOT NULL;
)";

/// The lock an upgrade holds on "<library>-upgrade", with its progress in thousandths as the
/// file's text. A process that ends, however it ends, lets go of it.
class UpgradeLock {
public:
    explicit UpgradeLock(std::filesystem::path file) : file_(std::move(file)) {
        do {
            fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        } while (fd_ < 0 && errno == EINTR);
    }
    UpgradeLock(const UpgradeLock&) = delete;
    UpgradeLock& operator=(const UpgradeLock&) = delete;
    ~UpgradeLock() {
        if (fd_ < 0)
            return;
        if (held_)
            ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }

    /// False when the file cannot be made (a library in a folder that cannot be written): the
    /// upgrade then runs without it and meets that folder's error itself.
    bool usable() const { return fd_ >= 0; }

    bool tryLock() {
        int rc = -1;
        do {
            rc = ::flock(fd_, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        held_ = rc == 0;
        return held_;
    }

    void writeProgress(double done) {
        const int thousandths = static_cast<int>(std::lround(std::clamp(done, 0.0, 1.0) * 1000));
        if (thousandths == written_)
            return;
        written_ = thousandths;
        char text[8];
        const int length = std::snprintf(text, sizeof text, "%04d\n", thousandths);
        // Only a hint for those who wait: a failed write changes nothing of the upgrade.
        [[maybe_unused]] const auto ignored =
            ::pwrite(fd_, text, static_cast<std::size_t>(length), 0);
    }

    /// Once the library is current, while the lock is still held: whoever waits on the removed
    /// file finds the library current when it gets the lock, and later openers need no lock.
    /// After a failed upgrade the file stays, so that all who try again meet on one file.
    void removeFile() { ::unlink(file_.c_str()); }

    /// The progress another holder wrote, if the file holds one.
    std::optional<double> readProgress() const {
        char text[8] = {};
        const auto length = ::pread(fd_, text, 4, 0);
        if (length != 4)
            return std::nullopt;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value > 1000 ? std::nullopt : std::optional<double>(value / 1000.0);
    }

private:
    std::filesystem::path file_;
    int fd_ = -1;
    bool held_ = false;
    int written_ = -1;
};

/// A library of its own file (not one in memory, nor one named by a URI), which other processes
/// may open too.
bool isSharedFile(const std::filesystem::path& path) {
    const std::string& name = path.native();
    return !name.empty() && name.front() != ':' && !name.starts_with("file:");
}

/// Takes the upgrade lock, waiting up to `wait` for another holder, whose progress the waiting
/// caller hears. Throws `DBError::upgrading()` when the wait runs out.
void lockForUpgrade(UpgradeLock& lock, const std::function<void(double)>& progress,
                    std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::optional<double> heard;
    while (!lock.tryLock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw DBError::upgrading();
        if (progress)
            if (const auto done = lock.readProgress(); done && done != heard) {
                heard = done;
                progress(*done);
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::int64_t currentVersion(Database& db) {
    auto rows = db.query("PRAGMA user_version");
    return rows.empty() ? 0 : rows[0].int_("user_version").value_or(0);
}

}  // namespace

const std::array<std::string_view, 11> blocks{block1, block2, block3, block4,  block5, block6,
                                              block7, block8, block9, block10, block11};

bool isBehind(Database& db) { return currentVersion(db) < version; }

bool isBehind(const std::filesystem::path& database) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(database, ignored))
        return false;
    try {
        Database db(database, true);
        return isBehind(db);
    } catch (const std::exception&) {
        return false;
    }
}

std::filesystem::path upgradeLockFile(const std::filesystem::path& database) {
    return std::filesystem::path(database.native() + "-upgrade");
}

void migrate(Database& db, const std::function<void(double)>& progress,
             std::chrono::milliseconds waitForOther) {
    std::int64_t current = currentVersion(db);
    if (current >= version)
        return;
    if (current < 0) {
        throw DBError::step("unknown schema version " + std::to_string(current),
                            "PRAGMA user_version");
    }
    std::optional<UpgradeLock> lock;
    if (isSharedFile(db.path())) {
        lock.emplace(upgradeLockFile(db.path()));
        if (lock->usable()) {
            lockForUpgrade(*lock, progress, waitForOther);
            // Another upgrade may have ended meanwhile, or failed and left the rest to us.
            current = currentVersion(db);
            if (current >= version) {
                if (progress)
                    progress(1.0);
                return;
            }
            lock->writeProgress(0);
        } else {
            lock.reset();
        }
    }
    const std::function<void(double)> report = [&](double done) {
        if (lock)
            lock->writeProgress(done);
        if (progress)
            progress(done);
    };
    // The long steps share the progress: moving every row (block 8) is most of the work,
    // writing the conversations' three texts again (block 10) a small part.
    const bool moves = current < 8;
    const double moveShare = moves ? 0.9 : 0.0;
    const auto share = [&](double from, double width) -> std::function<void(double)> {
        return [&report, from, width](double done) { report(from + width * done); };
    };
    for (std::int64_t block = current + 1; block <= version; ++block) {
        db.transaction([&] {
            db.exec(blocks[static_cast<std::size_t>(block - 1)]);
            if (block == 8)
                SearchIndex::migrate(db, share(0, moveShare));
            if (block == 10)
                SearchIndex::rebuildMeta(db, share(moveShare, 1 - moveShare));
            db.exec("PRAGMA user_version = " + std::to_string(block) + ";");
        });
    }
    // Inside a caller's transaction nothing is committed yet: the file stays until a later open.
    if (lock && db.transactionDepth() == 0)
        lock->removeFile();
    if (progress)
        progress(1.0);
}

}  // namespace quillmere::Schema
